/*
 * Finds the policy files, parses and validates each one, and falls back on a saved last good copy
 * for any file that fails. LoadManagedPolicy walks PolicyFilePaths in order and gathers every
 * usable text under its copy name. It then makes the last-good folder hold exactly those texts and
 * merges the files. A damaged file with a usable copy is passed on twice, first as its problem and
 * then as the copy's values, so it keeps its place in the order.
 */
#include "rules/policy_files.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "platform/file_replace.h"
#include "platform/file_settings_store.h"

namespace hbt {
namespace {

namespace fs = std::filesystem;

std::string FileName(const std::string& path) { return fs::path(path).filename().string(); }

// The last good copy's name keeps policy.conf apart from a policy.d file of the same name.
std::string CopyName(const std::string& folder, const std::string& path) {
    const std::string name = FileName(path);
    return fs::path(path).parent_path() == fs::path(folder) ? name : "policy.d-" + name;
}

// Values are set only when the text parses and passes PolicyValuesProblem; otherwise the problem
// field says why.
PolicyFile ParsePolicyText(const std::string& path, const std::string& text) {
    PolicyFile file{path, std::nullopt, ""};
    std::optional<SettingsSections> values = ParseSettingsText(text);
    if (!values) {
        file.problem = "not in the settings file's format (a [Settings] section of name=value lines)";
        return file;
    }
    file.problem = PolicyValuesProblem(*values);
    if (file.problem.empty()) file.values = std::move(*values);
    return file;
}

// Copies not named in `good` are deleted first, then each good text is written. Errors go into
// `error` and are not acted on, so a missing folder just skips the cleanup.
void KeepLastGood(const std::string& lastGoodFolder, const std::vector<std::pair<std::string, std::string>>& good) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(lastGoodFolder, error)) {
        const std::string name = entry.path().filename().string();
        const bool kept = std::any_of(good.begin(), good.end(), [&](const auto& g) { return g.first == name; });
        if (!kept) fs::remove(entry.path(), error);
    }
    for (const auto& [name, text] : good) {
        const std::string copy = lastGoodFolder + "/" + name;
        // A copy is rewritten only when it cannot be read or differs from the text, so unchanged
        // files are not touched.
        if (ReadFileContents(copy, false) != text) ReplaceFileContents(copy, text);
    }
}

}  // namespace

std::string PolicyFolder() {
    const char* folder = std::getenv("HBT_POLICY_DIR");
    // An unset or empty variable both give the default folder.
    return folder && *folder ? folder : "/etc/harbinet";
}

std::vector<std::string> PolicyFilePaths(const std::string& folder) {
    std::vector<std::string> paths;
    std::error_code error;
    // An error reading either path counts as absence, so a missing policy.d adds no drop-ins.
    if (fs::is_regular_file(folder + "/policy.conf", error)) paths.push_back(folder + "/policy.conf");
    std::vector<std::string> dropIns;
    for (const auto& entry : fs::directory_iterator(folder + "/policy.d", error)) {
        if (entry.path().extension() == ".conf" && entry.is_regular_file(error)) dropIns.push_back(entry.path().string());
    }
    // Sorting by full path puts the drop-ins of the one folder in name order.
    std::sort(dropIns.begin(), dropIns.end());
    paths.insert(paths.end(), dropIns.begin(), dropIns.end());
    return paths;
}

ManagedPolicy LoadManagedPolicy(const std::string& folder, const std::string& lastGoodFolder) {
    std::vector<PolicyFile> files;
    std::vector<std::pair<std::string, std::string>> good;  // copy name, text
    for (const std::string& path : PolicyFilePaths(folder)) {
        const std::string copyName = CopyName(folder, path);
        const std::optional<std::string> text = ReadFileContents(path, false);
        PolicyFile file = text ? ParsePolicyText(path, *text) : PolicyFile{path, std::nullopt, "cannot be read"};
        if (file.values) {
            // The copy keeps the text as read, so a later load parses it exactly as this one did.
            good.emplace_back(copyName, *text);
            files.push_back(std::move(file));
            continue;
        }
        // The damaged entry goes in before its copy, so MergePolicyFiles reports it and then
        // applies the copy at the same point in the order.
        files.push_back(file);  // its report stays while it is damaged
        // With no last-good folder there is no fallback read, and nothing is written at the end.
        if (lastGoodFolder.empty()) continue;
        const std::optional<std::string> copy = ReadFileContents(lastGoodFolder + "/" + copyName, false);
        if (!copy) continue;
        // The copy is checked again under the current rules and reported under the original path.
        // A copy that no longer passes is ignored, and as it is not listed in `good`, KeepLastGood
        // deletes it.
        PolicyFile kept = ParsePolicyText(path, *copy);
        if (!kept.values) continue;
        good.emplace_back(copyName, *copy);
        files.push_back(std::move(kept));
    }
    if (!lastGoodFolder.empty()) KeepLastGood(lastGoodFolder, good);
    return MergePolicyFiles(files);
}

std::string LastGoodPolicyFolder(const std::string& settingsPath) {
    // The copies live in "Harbinet.policy-last-good", in the folder that holds the settings file.
    return (fs::path(settingsPath).parent_path() / "Harbinet.policy-last-good").string();
}

}  // namespace hbt
