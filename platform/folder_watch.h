#pragma once
// Watches folders for files written, replaced, created or removed in them
// (inotify), and calls back once a burst of changes has settled: an editor or
// a configuration tool writes a file in several steps. A folder that does not
// exist yet is watched once its parent shows it.
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace hbt {

class FolderWatch {
public:
    FolderWatch() = default;
    ~FolderWatch() { Stop(); }
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // `changed` runs on the watch's own thread. False when inotify cannot be
    // had (then nothing is watched).
    bool Start(std::vector<std::string> folders, std::function<void()> changed);
    // Ends the thread; a callback in progress is finished first.
    void Stop();

private:
    void Run();
    void WatchFolders();

    std::vector<std::string> folders_;
    std::function<void()> changed_;
    int inotify_ = -1;
    int stopPipe_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace hbt
