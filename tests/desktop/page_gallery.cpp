#include "tests/desktop/page_gallery.h"

#include <cstdio>
#include <ctime>

#include "http/response_page.h"
#include "platform/socket_address.h"

namespace hbt::gallery {

std::optional<int> PrintPageScene(const std::string& what) {
    if (what != "block-page") return std::nullopt;
    ResponseInputs in;
    in.host = "router.lan";
    in.redirectHost = in.host;
    in.path = "/setup";
    in.available = true;
    in.localNetwork = true;
    in.controlPort = 50000;
    const ConnectionDescription connection =
        DescribeConnection(*ParseIpAddress("192.0.2.1", 80), 4242, "/usr/bin/firefox-esr");
    const std::string response = BuildResponseText(in, connection, std::time(nullptr));
    // The page after the headers, as the browser shows it.
    const std::string page = response.substr(response.find("\r\n\r\n") + 4);
    std::fwrite(page.data(), 1, page.size(), stdout);
    return 0;
}

}  // namespace hbt::gallery
