#include "instance_channel.hpp"

#include <QDeadlineTimer>
#include <QLocalSocket>
#include <QThread>

namespace kestrelon::desktop::shell {

namespace {

constexpr int kRequestBytes = 64;
constexpr int kConnectTimeoutMs = 500;
constexpr int kTotalTimeoutMs = 5000;

}  // namespace

InstanceServer::InstanceServer(std::function<void()> show_panel, QObject* parent)
    : QObject(parent), show_panel_(std::move(show_panel)) {
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&server_, &QLocalServer::newConnection, this, &InstanceServer::accept);
}

std::optional<std::string> InstanceServer::listen(const std::filesystem::path& socket_file) {
    const QString name = QString::fromStdString(socket_file.string());
    QLocalServer::removeServer(name);
    if (!server_.listen(name))
        return server_.errorString().toStdString();
    return std::nullopt;
}

void InstanceServer::accept() {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (!socket->canReadLine()) {
                if (socket->bytesAvailable() > kRequestBytes)
                    socket->disconnectFromServer();
                return;
            }
            const QByteArray request = socket->readLine(kRequestBytes);
            if (request == kShowPanelRequest) {
                show_panel_();
                socket->write(kShowPanelAnswer);
                socket->flush();
            }
            socket->disconnectFromServer();
        });
    }
}

bool ask_running_instance_to_show_panel(const std::filesystem::path& socket_file) {
    const QString name = QString::fromStdString(socket_file.string());
    const QDeadlineTimer deadline(kTotalTimeoutMs);
    while (!deadline.hasExpired()) {
        QLocalSocket socket;
        socket.connectToServer(name);
        if (!socket.waitForConnected(kConnectTimeoutMs)) {
            QThread::msleep(100);
            continue;
        }
        socket.write(kShowPanelRequest);
        if (!socket.waitForBytesWritten(kConnectTimeoutMs))
            return false;
        while (!socket.canReadLine() && socket.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
        }
        return socket.readLine(kRequestBytes) == kShowPanelAnswer;
    }
    return false;
}

}  // namespace kestrelon::desktop::shell
