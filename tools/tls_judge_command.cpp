// hbtctl tls-judge [--client FILE] [--server FILE] [--raw]: judges hellos cut
// from a capture exactly as an inspected connection would be judged, with the
// stored preferences, and shows every line the judgement writes.
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "log/log_queue.h"
#include "log/log_settings.h"
#include "platform/file_settings_store.h"
#include "rules/preferences_storage.h"
#include "text/hex_digit.h"
#include "text/text_conversion.h"
#include "tls_inspect/intercepted_traffic_processor.h"
#include "tools/command.h"

namespace hbt::ctl {
namespace {

// Passed as the flow description, so the judgement's log lines are attributed to this tool.
constexpr char kDescription[] = "tls-judge";

struct JudgeArgs {
    std::string clientFile;
    std::string serverFile;
    bool raw = false;
};

// An unknown argument or a --client/--server flag without a value makes the whole line invalid. A
// repeated flag keeps its last file, and at least one file is required.
std::optional<JudgeArgs> ParseArgs(const std::vector<std::string>& args) {
    JudgeArgs parsed;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--raw") {
            parsed.raw = true;
        } else if ((args[i] == "--client" || args[i] == "--server") && i + 1 < args.size()) {
            (args[i] == "--client" ? parsed.clientFile : parsed.serverFile) = args[i + 1];
            ++i;
        } else {
            return std::nullopt;
        }
    }
    if (parsed.clientFile.empty() && parsed.serverFile.empty()) return std::nullopt;
    return parsed;
}

// Hex digits in pairs; whitespace anywhere is ignored.
bool DecodeHex(const std::string& text, std::vector<uint8_t>& bytes, std::string& error) {
    // high holds the first digit of a pair, or -1 while none is pending. Whitespace may fall
    // anywhere, even inside a pair, so "a 1" gives the single byte 0xa1. The error offset counts
    // from the start of the text, whitespace included. Bytes are appended, so a caller must pass
    // an empty vector.
    int high = -1;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        const int digit = HexDigitValue(c);
        if (digit < 0) {
            error = "not a hexadecimal digit at offset " + std::to_string(i);
            return false;
        }
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(static_cast<uint8_t>(high << 4 | digit));
            high = -1;
        }
    }
    if (high >= 0) {
        error = "odd number of hexadecimal digits";
        return false;
    }
    return true;
}

// The whole file is read in binary mode. With raw, its bytes are used as they are; otherwise the
// content must be hex text, and the error hints at --raw.
bool ReadInput(const std::string& path, bool raw, std::vector<uint8_t>& bytes) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "hbtctl: cannot read %s\n", path.c_str());
        return false;
    }
    const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (raw) {
        bytes.assign(content.begin(), content.end());
        return true;
    }
    std::string error;
    if (!DecodeHex(content, bytes, error)) {
        std::fprintf(stderr, "hbtctl: %s: %s (use --raw for binary files)\n", path.c_str(), error.c_str());
        return false;
    }
    return true;
}

// Each byte is preceded by a space, so the text can follow the verdict word directly. The 4-byte
// buffer holds the space, two digits and the terminating NUL.
std::string HexText(const std::vector<uint8_t>& bytes) {
    std::string text;
    char pair[4];
    for (uint8_t b : bytes) {
        std::snprintf(pair, sizeof pair, " %02x", b);
        text += pair;
    }
    return text;
}

const char* VerdictName(FlowState state) {
    switch (state) {
        case FlowState::kClosed: return "block";
        case FlowState::kDetached: return "bypass";
        case FlowState::kInspecting: break;
    }
    return "inspecting";
}

// Feeds the client's bytes and, while the flow is still inspected, the
// server's; returns the bytes delivered towards the application.
std::vector<uint8_t> Judge(CInterceptedTrafficProcessor& processor, const std::vector<uint8_t>* client,
                           const std::vector<uint8_t>* server, const Preferences& preferences) {
    FlowVerdict verdict;
    // The server answer is fed only while the flow is still inspecting; after a block or a bypass
    // on the client side it is ignored.
    if (client) processor.OutgoingData(*client, preferences, verdict);
    if (server && processor.State() == FlowState::kInspecting) processor.IncomingData(*server, preferences, verdict);
    if (verdict.refusal) WriteRefusalLine(*verdict.refusal, 1);
    return verdict.deliverIn;
}

int RunTlsJudge(const std::vector<std::string>& args) {
    const std::optional<JudgeArgs> parsed = ParseArgs(args);
    if (!parsed) {
        std::fprintf(stderr, "usage:\n%s", kTlsJudgeCommand.usage);
        return kExitUsage;
    }
    std::vector<uint8_t> client, server;
    // A file that cannot be read ends the command before the preferences are loaded or anything is
    // judged.
    if (!parsed->clientFile.empty() && !ReadInput(parsed->clientFile, parsed->raw, client)) return kExitRefused;
    if (!parsed->serverFile.empty() && !ReadInput(parsed->serverFile, parsed->raw, server)) return kExitRefused;

    FileSettingsStore store(DefaultSettingsPath());
    Preferences preferences;
    LoadPreferences(store, preferences);

    // Every line at every level, whatever levels the user chose for the program.
    SetScreenLogLevel(kLogVerbose);
    // The file level is set to 0 and an empty receiver is registered. The records are then taken
    // from the queue only after the judgement, and printed in their order.
    SetFileLogLevel(0);
    LogQueue::Instance().RegisterReceiver([] {});
    // A fresh processor with empty flow information, so nothing from earlier flows can affect the
    // verdict.
    CInterceptedTrafficProcessor processor(0);
    processor.SetFlowInfo({}, kDescription, 0, "hbtctl");
    const std::vector<uint8_t> delivered =
        Judge(processor, parsed->clientFile.empty() ? nullptr : &client,
              parsed->serverFile.empty() ? nullptr : &server, preferences);
    LogQueue::Instance().ClearReceiver();

    for (const LogRecord& record : LogQueue::Instance().TakeAll()) {
        std::printf("%s\n", WideToUtf8(record.message).c_str());
    }
    // The bytes delivered towards the application are printed only for a block verdict; for the
    // other verdicts only the word is shown.
    const bool blocked = processor.State() == FlowState::kClosed;
    std::printf("verdict: %s%s\n", VerdictName(processor.State()), blocked ? HexText(delivered).c_str() : "");
    return kExitOk;
}

}  // namespace

const Command kTlsJudgeCommand = {
    "tls-judge",
    "  hbtctl tls-judge [--client FILE] [--server FILE] [--raw]\n"
    "                                 judge a captured client hello and server answer (hex text, or raw\n"
    "                                 bytes with --raw) with the stored preferences\n",
    RunTlsJudge,
};

}  // namespace hbt::ctl
