/*
 * Tests how administrator policy files are merged, checked, applied to the user's Preferences and
 * loaded from a folder. MergePolicyFiles folds PolicyFile records, in the order given, into a
 * ManagedPolicy of locked values, list extensions and problems. PolicyValuesProblem judges a
 * file's values, and EnforcePolicy writes the merged result over a Preferences record.
 * LoadManagedPolicy reads the folder and keeps a last good copy of each file to fall back on when
 * it is damaged.
 */
#include "rules/managed_policy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "rules/policy_files.h"

namespace hbt {
namespace {

namespace fs = std::filesystem;

// Wraps parsed values as a file that read with no error text.
PolicyFile Good(const std::string& path, PolicySections values) { return {path, std::move(values), ""}; }

TEST(ManagedPolicyTest, LaterFilesWinAndListsAreLockedOrExtended) {
    const ManagedPolicy policy = MergePolicyFiles({
        Good("/p/policy.conf", {{"Settings",
                                 {{"allowInsecureIfNoHttps", 1},
                                  {"excludeHosts+", std::wstring(L"intranet.example")},
                                  {"excludeApplications+", std::wstring(L"backup")}}}}),
        Good("/p/policy.d/10-strict.conf",
             {{"Settings", {{"allowInsecureIfNoHttps", 0}, {"excludeHosts+", std::wstring(L"wiki.example")}}}}),
        {"/p/policy.d/20-broken.conf", std::nullopt, "not in the settings file's format"},
        Good("/p/policy.d/30-apps.conf", {{"Settings", {{"excludeApplications", std::wstring(L"updater")}}}}),
    });
    ASSERT_EQ(policy.locked.count("allowInsecureIfNoHttps"), 1u);
    // The 1 from policy.conf is replaced by the 0 from the later 10-strict.conf, which LockingFile
    // names. LockingFile accepts a key with or without its section.
    EXPECT_EQ(std::get<int32_t>(policy.locked.at("allowInsecureIfNoHttps").value), 0);
    EXPECT_EQ(*policy.LockingFile("Settings/allowInsecureIfNoHttps"), "/p/policy.d/10-strict.conf");
    // A key ending in '+' extends a list instead of locking it, and extensions from several files
    // are joined with newlines in file order.
    EXPECT_EQ(std::get<std::wstring>(policy.extended.at("excludeHosts").value), L"intranet.example\nwiki.example");
    // Locked whole by a later file: no longer extended.
    EXPECT_EQ(policy.extended.count("excludeApplications"), 0u);
    EXPECT_EQ(*policy.LockingFile("excludeApplications"), "/p/policy.d/30-apps.conf");
    // A file that did not parse contributes no values and one problem: its path and error text
    // joined by ": ".
    EXPECT_EQ(policy.problems,
              std::vector<std::string>{"/p/policy.d/20-broken.conf: not in the settings file's format"});
    // A key no file locks gives nullptr.
    EXPECT_EQ(policy.LockingFile("httpPorts"), nullptr);
}

TEST(ManagedPolicyTest, EnforcingPutsTheAdministratorsValuesFirstAndKeepsTheUsersOwn) {
    const ManagedPolicy policy = MergePolicyFiles({Good(
        "/p/policy.conf", {{"Settings",
                            {{"enabled", 1},
                             {"allowInsecureIfNoHttps", 0},
                             {"excludeHosts+", std::wstring(L"intranet.example\nwiki.example")}}}})});
    Preferences user;
    std::wstring message;
    ASSERT_TRUE(user.SetExcludedHosts(L"wiki.example\nmine.example", message));
    user.allowInsecureIfNoHttps = true;
    user.honorHsts = true;
    // Locked values overwrite the user's, while honorHsts, which the policy does not name, keeps
    // the user's value.
    EnforcePolicy(policy, user);
    EXPECT_TRUE(user.enabled);
    EXPECT_FALSE(user.allowInsecureIfNoHttps);
    EXPECT_TRUE(user.honorHsts);  // not the policy's
    // The policy's entries come first and the user's follow, with wiki.example, present in both,
    // kept once. UserPartOfList takes the policy part off again.
    EXPECT_EQ(user.excludeHostsText, L"intranet.example\nwiki.example\nmine.example");
    EXPECT_TRUE(user.IsHostExcluded("intranet.example"));
    EXPECT_EQ(UserPartOfList(user.excludeHostsText, L"intranet.example\nwiki.example"), L"mine.example");
    // What the settings file does not hold stays the record's.
    user.bigCrashDump = true;
    user.portalHosts = {"login.example"};
    user.portalPassEnd = 1234;
    user.timedExclusions = {{"hour.example", 5678, false}};
    EnforcePolicy(policy, user);
    EXPECT_TRUE(user.bigCrashDump);
    EXPECT_EQ(user.portalHosts, std::vector<std::string>{"login.example"});
    EXPECT_EQ(user.portalPassEnd, 1234);
    EXPECT_EQ(user.timedExclusions.size(), 1u);
    // Enforced twice, the same record.
    Preferences again = user;
    // Enforcing an enforced record changes nothing, so the extension is not added a second time.
    EnforcePolicy(policy, again);
    EXPECT_EQ(again, user);
}

TEST(ManagedPolicyTest, ValuesThatNoSettingTakesMakeTheFileDamaged) {
    struct Case {
        PolicySections values;
        const char* problem;  // a part of it; empty for none
    };
    // Names must exist in the Settings section and value types must match. httpPorts text must
    // parse, its error following "httpPorts: ". '+' applies only to the two exclusion lists, and
    // numbers must lie in the setting's range.
    const Case cases[] = {
        {{{"Settings", {{"allowInsecureIfNoHttps", 0}, {"httpPorts", std::wstring(L"80; 8080")}}}}, ""},
        {{{"Settings", {{"enabled", 1}, {"excludeHosts+", std::wstring(L"a.example")}}}}, ""},
        {{{"Settings", {{"allowInsecure", 0}}}}, "no setting is named Settings/allowInsecure"},
        {{{"Proxy", {{"httpPorts", std::wstring(L"80")}}}}, "no setting is named Proxy/httpPorts"},
        {{{"Settings", {{"httpPorts", 80}}}}, "httpPorts takes a quoted text"},
        {{{"Settings", {{"honorHsts", std::wstring(L"yes")}}}}, "honorHsts takes a number"},
        {{{"Settings", {{"httpPorts", std::wstring(L"80-")}}}}, "httpPorts: "},
        {{{"Settings", {{"httpPorts+", std::wstring(L"81")}}}}, "extends only excludeHosts and excludeApplications"},
        {{{"Settings", {{"enabled", 2}}}}, "enabled takes 0 or 1"},
        {{{"Settings", {{"logLevel", 9}}}}, "logLevel does not take this value"},
        {{{"Settings", {{"honorHsts", 5}}}}, "honorHsts does not take this value"},
    };
    for (const Case& c : cases) {
        const std::string problem = PolicyValuesProblem(c.values);
        // An empty expected piece means no problem is allowed at all.
        if (*c.problem == '\0') {
            EXPECT_EQ(problem, "");
        } else {
            EXPECT_NE(problem.find(c.problem), std::string::npos) << problem << " / " << c.problem;
        }
    }
}

// The files as an administrator's tools leave them, in a folder of the test's own.
class PolicyFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder name carries the process id so parallel test processes do not share files,
        // and leftovers from an earlier run are removed first.
        root_ = fs::temp_directory_path() / ("hbt_policy_" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "etc" / "policy.d");
    }
    void TearDown() override { fs::remove_all(root_); }
    void Write(const std::string& name, const std::string& text) { std::ofstream(root_ / "etc" / name) << text; }
    // Policy files live under etc, and last good copies go to the sibling folder last-good.
    ManagedPolicy Load() { return LoadManagedPolicy((root_ / "etc").string(), (root_ / "last-good").string()); }

    fs::path root_;
};

TEST_F(PolicyFilesTest, ADamagedFileKeepsItsLastGoodVersionOrCountsForNothing) {
    Write("policy.conf", "[Settings]\nallowInsecureIfNoHttps=0\n");
    Write("policy.d/50-ports.conf", "[Settings]\nhttpPorts=\"80; 8080\"\n");
    Write("policy.d/README", "not a policy file");
    ManagedPolicy policy = Load();
    // README adds neither a value nor a problem; the two locked keys come from the two .conf
    // files.
    EXPECT_TRUE(policy.problems.empty());
    EXPECT_EQ(policy.locked.size(), 2u);

    // Damaged half-way through an edit: the last good version stays in force.
    Write("policy.d/50-ports.conf", "[Settings]\nhttpPorts=\"80; 8080\"\nallowTls10=");
    policy = Load();
    ASSERT_EQ(policy.problems.size(), 1u);
    EXPECT_NE(policy.problems[0].find("50-ports.conf"), std::string::npos);
    // httpPorts still holds the value from the last good load of 50-ports.conf.
    EXPECT_EQ(std::get<std::wstring>(policy.locked.at("httpPorts").value), L"80; 8080");

    // A new file damaged from the start sets nothing; its report stays until it is mended.
    Write("policy.d/60-new.conf", "[Settings]\nhonorHsts=\"no\"\n");
    policy = Load();
    // Quoted text where honorHsts takes a number damages the new file even though it reads, so
    // both files are reported.
    EXPECT_EQ(policy.problems.size(), 2u);
    EXPECT_EQ(policy.locked.count("honorHsts"), 0u);
    Write("policy.d/60-new.conf", "[Settings]\nhonorHsts=0\n");
    Write("policy.d/50-ports.conf", "[Settings]\nhttpPorts=\"80\"\n");
    // Once both files are mended the reports clear and the new httpPorts value replaces the kept
    // one.
    policy = Load();
    EXPECT_TRUE(policy.problems.empty());
    EXPECT_EQ(std::get<std::wstring>(policy.locked.at("httpPorts").value), L"80");

    // A file taken away takes its settings and its last good copy with it.
    fs::remove(root_ / "etc" / "policy.d" / "50-ports.conf");
    policy = Load();
    EXPECT_EQ(policy.locked.count("httpPorts"), 0u);
    // A last good copy is named after its path, with the folder joined by '-'.
    EXPECT_FALSE(fs::exists(root_ / "last-good" / "policy.d-50-ports.conf"));
    EXPECT_TRUE(fs::exists(root_ / "last-good" / "policy.conf"));
}

}  // namespace
}  // namespace hbt
