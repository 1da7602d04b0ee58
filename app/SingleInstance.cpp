#include "SingleInstance.h"

#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

namespace {

constexpr const char* kName = "lumafolio9100";
constexpr QByteArrayView kShow = "show\n";

}  // namespace

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {}

SingleInstance::~SingleInstance() { server_.close(); }

QString SingleInstance::runtimeFolder() {
  const QByteArray env = qgetenv("XDG_RUNTIME_DIR");
  if (!env.isEmpty() && QDir(QString::fromLocal8Bit(env)).exists()) return QString::fromLocal8Bit(env);
  // Qt makes a private folder of its own when the variable is unset.
  return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}

QString SingleInstance::socketPath() { return runtimeFolder() + "/" + kName + ".socket"; }

bool SingleInstance::start() {
  lock_ = std::make_unique<QLockFile>(runtimeFolder() + "/" + kName + ".lock");
  // A lock whose process is gone is taken over at once.
  lock_->setStaleLockTime(0);
  if (lock_->tryLock(0)) {
    QLocalServer::removeServer(socketPath());
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    if (server_.listen(socketPath())) {
      connect(&server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* peer = server_.nextPendingConnection()) {
          connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
            if (peer->readAll().contains("show")) emit showRequested();
            peer->disconnectFromServer();
          });
          connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
        }
      });
    }
    return true;
  }
  // Another start holds the lock: ask it for its window. It may still be
  // setting its socket up, so try for a while.
  for (int attempt = 0; attempt < 50; ++attempt) {
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    if (socket.waitForConnected(200)) {
      socket.write(kShow.data(), kShow.size());
      socket.waitForBytesWritten(1000);
      socket.waitForDisconnected(1000);
      return false;
    }
    QThread::msleep(100);
  }
  return false;
}
