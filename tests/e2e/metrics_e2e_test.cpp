// The metrics page as a fleet's monitoring reads it: checked by promtool and
// scraped by a real Prometheus server, whose query returns what the program
// counted.
#include <fstream>
#include <string>
#include <thread>

#include "tests/e2e/program_e2e_fixture.h"

namespace hbt::e2e {
namespace {

// Starts the program with a metrics listen address, causes one redirect and one pass-through, then
// reads the metrics page three ways: directly over HTTP, through promtool's lint, and through a
// real Prometheus server that scrapes the same address. The fixture adds a Prometheus process to
// ProgramE2e. StartPrometheus writes its config and starts it in the client namespace.
// QueryOnceScraped polls the query API until a sample exists. TearDown stops Prometheus before the
// base teardown runs.
constexpr const char* kMetricsAddress = "127.0.0.1:9464";
constexpr const char* kPrometheusAddress = "127.0.0.1:9090";

class MetricsE2e : public ProgramE2e {
protected:
    std::string Metrics() { return Curl({"http://" + std::string(kMetricsAddress) + "/metrics"}).output; }

    void StartPrometheus() {
        std::ofstream config(dir_ + "/prometheus.yml");
        config << "global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: harbinet\n"
                  "    static_configs:\n      - targets: ['" << kMetricsAddress << "']\n";
        // Closing flushes the YAML to disk before Prometheus is started and reads it.
        config.close();
        ASSERT_TRUE(prometheus_.Start({"ip", "netns", "exec", net_.Client(), "prometheus",
                                       "--config.file=" + dir_ + "/prometheus.yml",
                                       "--storage.tsdb.path=" + dir_ + "/prometheus",
                                       "--web.listen-address=" + std::string(kPrometheusAddress)},
                                      dir_ + "/prometheus.log"));
    }

    // The query's answer once Prometheus has a sample of it (up to 60 s: it
    // starts, then scrapes every second).
    std::string QueryOnceScraped(const std::string& query) {
        std::string answer;
        // 120 tries 500 ms apart give the 60 s budget named above.
        for (int i = 0; i < 120; ++i) {
            answer = Curl({"-G", "--data-urlencode", "query=" + query,
                           "http://" + std::string(kPrometheusAddress) + "/api/v1/query"}).output;
            // Before the first scrape the API answers with an empty vector, "result":[]. A sample
            // makes it start with "[{".
            if (answer.find("\"result\":[{") != std::string::npos) return answer;
            std::this_thread::sleep_for(500ms);
        }
        // On timeout the last answer is returned along with Prometheus's log, so the failing
        // expectation prints why.
        return answer + "\nprometheus log:\n" + ReadFile(dir_ + "/prometheus.log");
    }

    void TearDown() override {
        // The Pid is only positive once StartPrometheus ran; tests that failed earlier skip the
        // stop.
        if (prometheus_.Pid() > 0) prometheus_.Stop(SIGTERM, 10);
        ProgramE2e::TearDown();
    }

    BackgroundProgram prometheus_;
};

TEST_F(MetricsE2e, PrometheusScrapesWhatTheProgramCounted) {
    SetPreference("metricsListen", kMetricsAddress);
    StartProgram();
    ASSERT_TRUE(WaitForOutput(std::string("Metrics are served at http://") + kMetricsAddress + "/metrics")) << Output();
    EXPECT_EQ(RedirectOf("http://secure.e2e.test/"), "307 https://secure.e2e.test/") << Output();
    EXPECT_EQ(Curl({"-i", "http://plain.e2e.test/"}).output, kServerReply) << Output();

    const std::string page = Metrics();
    // Two hosts were checked, secure (available) and plain (no_https), hence a check count of 2.
    // The last entry has no value, so any observation count passes.
    for (const char* sample : {"harbinet_enabled 1\n", "harbinet_mode{mode=\"best_effort\"} 1\n",
                               "harbinet_engine_up 1\n", "harbinet_http_redirects_total 1\n",
                               "harbinet_http_passes_total{cause=\"no_https\"} 1\n",
                               "harbinet_https_checks_total{outcome=\"available\"} 1\n",
                               "harbinet_https_check_seconds_count 2\n", "harbinet_connect_decision_seconds_count "}) {
        EXPECT_NE(page.find(sample), std::string::npos) << sample << "\n" << page;
    }
    const ProgramRun check = RunProgramIn(
        net_.Client(), {"sh", "-c", "curl -s http://" + std::string(kMetricsAddress) + "/metrics | promtool check metrics 2>&1"});
    EXPECT_EQ(check.exitCode, 0) << check.output;
    EXPECT_EQ(check.output, "") << "promtool's lint found something";
    EXPECT_EQ(Curl({"-o", "/dev/null", "-w", "%{http_code}", "-X", "POST",
                    "http://" + std::string(kMetricsAddress) + "/metrics"}).output,
              "405");

    StartPrometheus();
    const std::string answer = QueryOnceScraped("harbinet_http_redirects_total");
    EXPECT_NE(answer.find("\"__name__\":\"harbinet_http_redirects_total\""), std::string::npos) << answer;
    // An instant-query result is [timestamp,"value"], so ,"1"] matches the single redirect counted
    // above.
    EXPECT_NE(answer.find(",\"1\"]"), std::string::npos) << answer;
}

}  // namespace
}  // namespace hbt::e2e
