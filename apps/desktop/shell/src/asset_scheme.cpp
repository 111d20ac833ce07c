/*
 * Registers the pages' URL scheme and answers its requests from an index of resources made at
 * construction. A request passes the method and host check, then the path check, then an exact
 * lookup in that index, and the first failure ends the job with an error. The request text is a
 * lookup key and is never joined to a folder name.
 */
#include "asset_scheme.hpp"

#include <QBuffer>
#include <QDirIterator>
#include <QFile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "asset_path.hpp"

namespace kestrelon::desktop::shell {

void register_asset_scheme() {
    QWebEngineUrlScheme scheme(kAssetScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    // A secure context like https, but local: the pages' storage and 'self' work on it, no page
    // from the network may load from it, and the pages may fetch their own files.
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme |
                    QWebEngineUrlScheme::LocalAccessAllowed | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
}

AssetSchemeHandler::AssetSchemeHandler(const QString& resource_root, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent) {
    QDirIterator files(resource_root, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString resource = files.next();
        // The key keeps its leading slash because the root has none at its end:
        // ":/kestrelon/web/a/b.js" under ":/kestrelon/web" is stored as "/a/b.js". A root ending
        // in "/" would make every lookup miss.
        files_.insert(resource.mid(resource_root.size()), resource);
    }
}

void AssetSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    const QUrl url = job->requestUrl();
    if (job->requestMethod() != "GET" || url.host() != QLatin1String(kAssetHost)) {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    // The path is taken still encoded, since a decoded one would hide the "%" that
    // asset_request_path refuses.
    const auto path = asset_request_path(url.path(QUrl::FullyEncoded).toStdString());
    if (!path) {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    const auto resource = files_.constFind(QString::fromStdString(*path));
    const auto content_type = asset_content_type(*path);
    if (resource == files_.constEnd() || !content_type) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    QFile file(*resource);
    if (!file.open(QIODevice::ReadOnly)) {
        job->fail(QWebEngineUrlRequestJob::RequestFailed);
        return;
    }
    // The engine reads the body after this method returns, so the buffer is owned by the job and
    // is deleted with it.
    auto* body = new QBuffer(job);
    body->setData(file.readAll());
    job->reply(QByteArray::fromStdString(*content_type), body);
}

}  // namespace kestrelon::desktop::shell
