// The reference of bench/desktop_memory.sh: a bare QtWebEngine program shaped like the tray program
// (four hidden views in one profile, pages from a custom scheme) with one small page loaded and
// nothing else. Once that page has loaded it prints "loaded <time>", the end of the page's load event
// on the page's own clock in milliseconds since the epoch (as the tray program's page is timed), and
// then runs until it is ended.

#include <QApplication>
#include <QBuffer>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include <cstdio>
#include <vector>

namespace {

class PageHandler final : public QWebEngineUrlSchemeHandler {
public:
    void requestStarted(QWebEngineUrlRequestJob* job) override {
        auto* body = new QBuffer(job);
        body->setData(
            "<!doctype html><html><head><meta charset=\"utf-8\"><title>Reference</title></head>"
            "<body><h1>Reference</h1><p>One page, nothing else.</p></body></html>");
        job->reply("text/html", body);
    }
};

}  // namespace

int main(int argc, char** argv) {
    QWebEngineUrlScheme scheme("reference");
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme);
    QWebEngineUrlScheme::registerScheme(scheme);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication application(argc, argv);

    QWebEngineProfile profile(QStringLiteral("reference"));
    PageHandler handler;
    profile.installUrlSchemeHandler("reference", &handler);

    std::vector<QWebEngineView*> views;
    for (int i = 0; i < 4; ++i) {
        auto* view = new QWebEngineView;
        view->setPage(new QWebEnginePage(&profile, view));
        views.push_back(view);
    }
    QWebEnginePage* page = views[0]->page();
    QObject::connect(page, &QWebEnginePage::loadFinished, [page](bool ok) {
        if (!ok) {
            std::printf("failed\n");
            std::fflush(stdout);
            return;
        }
        page->runJavaScript(
            QStringLiteral(
                "performance.timeOrigin + performance.getEntriesByType('navigation')[0].loadEventEnd"),
            [](const QVariant& loaded_at) {
                std::printf("loaded %.3f\n", loaded_at.toDouble());
                std::fflush(stdout);
            });
    });
    views[0]->load(QUrl(QStringLiteral("reference://localhost/index.html")));
    const int code = QApplication::exec();
    for (QWebEngineView* view : views)
        delete view;
    return code;
}
