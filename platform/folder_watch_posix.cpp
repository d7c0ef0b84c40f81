#include "platform/folder_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>

namespace hbt {
namespace {

// Changes closer together than this are one change.
constexpr int kSettleMilliseconds = 300;
constexpr uint32_t kFolderEvents =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;

// Reads every queued event: which file changed does not matter, the policy is read whole.
void DrainEvents(int inotify) {
    alignas(inotify_event) char buffer[4096];
    while (::read(inotify, buffer, sizeof buffer) > 0) {
    }
}

}  // namespace

bool FolderWatch::Start(std::vector<std::string> folders, std::function<void()> changed) {
    Stop();
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0) return false;
    if (::pipe2(stopPipe_, O_CLOEXEC) != 0) {
        ::close(inotify_);
        inotify_ = -1;
        return false;
    }
    folders_ = std::move(folders);
    changed_ = std::move(changed);
    WatchFolders();
    thread_ = std::thread([this] { Run(); });
    return true;
}

// Adding a watch that exists already changes nothing, so every folder is
// (re)added after each change: one made meanwhile is watched from then on.
void FolderWatch::WatchFolders() {
    for (const std::string& folder : folders_) {
        ::inotify_add_watch(inotify_, folder.c_str(), kFolderEvents);
        std::error_code error;
        const std::string parent = std::filesystem::path(folder).parent_path().string();
        if (!std::filesystem::exists(folder, error)) ::inotify_add_watch(inotify_, parent.c_str(), IN_CREATE | IN_MOVED_TO);
    }
}

void FolderWatch::Run() {
    pollfd fds[2] = {{inotify_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents != 0) return;
        DrainEvents(inotify_);
        // Let the burst settle: every further event starts the wait again.
        for (;;) {
            const int ready = ::poll(fds, 2, kSettleMilliseconds);
            if (ready > 0 && fds[1].revents != 0) return;
            if (ready <= 0) break;
            DrainEvents(inotify_);
        }
        WatchFolders();
        changed_();
    }
}

void FolderWatch::Stop() {
    if (thread_.joinable()) {
        const char stop = 1;
        [[maybe_unused]] const auto written = ::write(stopPipe_[1], &stop, 1);
        thread_.join();
    }
    for (int* fd : {&inotify_, &stopPipe_[0], &stopPipe_[1]}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

}  // namespace hbt
