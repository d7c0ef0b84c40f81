/*
 * Manages the login autostart entry, a small desktop file whose Exec line must equal the expected
 * command. Query reads the entry to tell whether it exists and matches, SetOn writes it through a
 * temporary file and a rename, and SetOff removes it. TakeUpAtStart combines Query with a rewrite
 * of an entry that holds another command. Each failing operation leaves a readable reason in
 * lastError_, built from the failing step and errno.
 */
#include "desktop_model/autorun_record.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/known_folders.h"
#include "text/text_conversion.h"

namespace hbt {

namespace {

constexpr char kEntryName[] = "harbinet.desktop";
constexpr char kExecKey[] = "Exec=";

std::string EntryText(const std::string& command) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Harbinet\n"
           "Comment=Enforces HTTPS for every program on this computer\n"
           "Exec=" + command + "\n"
           "Icon=harbinet\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

}  // namespace

AutorunRecord::AutorunRecord(std::string folder, std::string programPath)
    : folder_(std::move(folder)), expectedCommand_("\"" + programPath + "\" aut") {}

std::string AutorunRecord::DefaultFolder() { return ConfigFolder() + "/autostart"; }

std::string AutorunRecord::EntryPath() const { return folder_ + "/" + kEntryName; }

// "cannot create the folder /home/a/.config/autostart: Permission denied"
bool AutorunRecord::Fail(const std::string& what, int error) {
    lastError_ = Utf8ToWide(what + ": " + std::strerror(error));
    return false;
}

AutorunQuery AutorunRecord::Query() {
    AutorunQuery result;
    struct stat folder{};
    // A missing folder is not an error here; the open below then reports the entry as absent.
    if (::stat(folder_.c_str(), &folder) != 0 && errno != ENOENT) {
        // errno is saved before any other call can change it.
        const int error = errno;
        Fail("cannot look into the folder " + folder_, error);
        return result;
    }
    std::ifstream in(EntryPath());
    if (!in) {
        const int error = errno;
        // Both codes mean there is no entry, which is a successful answer with exists left false.
        if (error == ENOENT || error == ENOTDIR) {
            result.succeeded = true;
            return result;
        }
        Fail("cannot read " + EntryPath(), error);
        return result;
    }
    result.succeeded = true;
    result.exists = true;
    // An entry without a command line is there, but not ours: like a value of another type.
    std::string line;
    while (std::getline(in, line)) {
        // Only the first line that starts with Exec= counts, and its value must match exactly, so
        // a trailing blank or carriage return makes it a mismatch.
        if (line.rfind(kExecKey, 0) == 0) {
            result.matches = line.substr(sizeof(kExecKey) - 1) == expectedCommand_;
            break;
        }
    }
    return result;
}

bool AutorunRecord::TakeUpAtStart(bool& rewriteFailed) {
    const AutorunQuery query = Query();
    const bool exists = query.succeeded && query.exists;
    // A rewrite is tried only for an existing entry with another command; a matching or absent
    // entry is left alone, and a failed query counts as absent.
    rewriteFailed = exists && !query.matches && !SetOn();
    return exists;
}

bool AutorunRecord::SetOn() {
    if (!CreateFolders(folder_)) {
        const int error = errno;
        return Fail("cannot create the folder " + folder_, error);
    }
    // Written beside and renamed, so a login never sees half an entry.
    const std::string temporary = EntryPath() + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << EntryText(expectedCommand_);
        // Flushing before the check makes a failed write show in the stream's state while the file
        // is still open.
        out.flush();
        if (!out) {
            const int error = errno;
            return Fail("cannot write " + EntryPath(), error);
        }
    }
    // rename replaces an existing entry in one step, so a reader sees either the old entry or the
    // new one.
    if (::rename(temporary.c_str(), EntryPath().c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return Fail("cannot write " + EntryPath(), error);
    }
    return true;
}

bool AutorunRecord::SetOff() {
    // An entry that is already gone counts as off.
    if (::unlink(EntryPath().c_str()) != 0 && errno != ENOENT) {
        const int error = errno;
        return Fail("cannot remove " + EntryPath(), error);
    }
    return true;
}

}  // namespace hbt
