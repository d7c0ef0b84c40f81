/*
 * Keeps one running copy per machine and lets a second start hand over to it. MachineLock holds an
 * exclusive, non-blocking flock on a lock file for as long as the object lives. A start that fails
 * to get the lock can call AskRunningInstanceToShow, which sends one line over a local socket and
 * reads a one-byte answer. InstanceServer is the other end: for each complete line it calls
 * showPreferences and writes back 1 or 0.
 */
#include "desktop/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QStandardPaths>

namespace hbt {

namespace {

constexpr char kShowPreferencesRequest[] = "showprefwnd\n";
constexpr int kConnectWaitMs = 2000;
constexpr int kAnswerWaitMs = 10000;

int OpenLockFile(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        // Readable by all whatever the umask, so that every user's start sees the lock.
        ::fchmod(fd, 0644);
        return fd;
    }
    // When the file cannot be opened for writing, for example one created by another user, a
    // read-only descriptor still works for flock.
    return ::open(name.constData(), O_RDONLY | O_CLOEXEC);
}

}  // namespace

QString DispatcherServerPath() {
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) + "/" + kDispatcherServerName;
}

RunningInstance AskRunningInstanceToShow(const QString& serverPath) {
    QLocalSocket socket;
    socket.connectToServer(serverPath);
    // No server within two seconds means there is no running copy to ask.
    if (!socket.waitForConnected(kConnectWaitMs)) return RunningInstance::None;
    socket.write(kShowPreferencesRequest);
    socket.flush();
    // Each wait for the single answer byte lasts up to ten seconds; a timeout or a closed socket
    // counts as a refusal.
    while (socket.bytesAvailable() < 1) {
        if (!socket.waitForReadyRead(kAnswerWaitMs)) return RunningInstance::Refused;
    }
    char answer = 0;
    socket.getChar(&answer);
    // Only the byte value 1 counts as shown; 0 or any other value is a refusal.
    return answer == 1 ? RunningInstance::Shown : RunningInstance::Refused;
}

MachineLock::~MachineLock() {
    if (fd_ >= 0) ::close(fd_);
}

QString MachineLock::DefaultPath() {
    // HBT_RUNNING_LOCK, when set, gives the path. Otherwise /run/lock is used if it is writable or
    // the file already exists there, and the temp directory if not.
    const QByteArray chosen = qgetenv("HBT_RUNNING_LOCK");
    if (!chosen.isEmpty()) return QString::fromLocal8Bit(chosen);
    if (QFileInfo(QStringLiteral("/run/lock")).isWritable() || QFile::exists("/run/lock/HarbinetRunning")) {
        return QStringLiteral("/run/lock/HarbinetRunning");
    }
    return QDir::tempPath() + "/HarbinetRunning";
}

bool MachineLock::Acquire(const QString& path) {
    const int fd = OpenLockFile(path);
    if (fd < 0) return false;
    // LOCK_NB makes the call fail at once, rather than wait, when another process holds the lock;
    // the descriptor is then closed, so a descriptor stays open only while the lock is held.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    // The descriptor stays open in fd_ until destruction, because closing it releases the lock.
    fd_ = fd;
    return true;
}

InstanceServer::InstanceServer(std::function<bool()> showPreferences, QObject* parent)
    : QObject(parent), showPreferences_(std::move(showPreferences)) {
    connect(&server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_.nextPendingConnection()) {
            // Each socket deletes itself when its client disconnects.
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                // Nothing happens until a full line has arrived; the line itself is thrown away,
                // so any line is taken as the show request.
                if (!socket->canReadLine()) return;
                socket->readAll();
                const char answer = showPreferences_() ? 1 : 0;
                socket->write(&answer, 1);
                socket->flush();
            });
        }
    });
}

bool InstanceServer::Listen(const QString& serverPath) {
    QDir().mkpath(QFileInfo(serverPath).path());
    // A socket file left over at this path would make listen fail, so it is removed first.
    QLocalServer::removeServer(serverPath);
    return server_.listen(serverPath);
}

}  // namespace hbt
