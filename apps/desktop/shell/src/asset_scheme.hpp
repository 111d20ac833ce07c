#pragma once

#include <QHash>
#include <QString>
#include <QWebEngineUrlSchemeHandler>

namespace kestrelon::desktop::shell {

// Registers the pages' scheme with the web engine; must run before the application object exists.
void register_asset_scheme();

// Serves the pages and their files from the resources built into this module, and nothing else:
// exact paths only, no file from disk, no directory listing, GET only. Replies of this engine
// version carry no headers, so each page holds its security policy in a <meta> tag.
class AssetSchemeHandler final : public QWebEngineUrlSchemeHandler {
    Q_OBJECT
public:
    // `resource_root` is the resource folder holding the files (":/kestrelon/web").
    explicit AssetSchemeHandler(const QString& resource_root, QObject* parent = nullptr);

    void requestStarted(QWebEngineUrlRequestJob* job) override;

    // Request path → resource path of every embedded file, built once.
    const QHash<QString, QString>& files() const { return files_; }

private:
    QHash<QString, QString> files_;
};

}  // namespace kestrelon::desktop::shell
