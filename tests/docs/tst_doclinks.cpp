// The links of the project's Markdown files: every relative link leads to a file or folder of
// the checkout, every #anchor to a heading of its file, and every document is reached from the
// README. Web addresses are not followed (the test runs with no network).

#include "markdown.h"

#include <QtTest>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QUrl>

namespace {

// cleanPath leaves no trailing slash, so root + '/' can be used below both to join paths and as
// the prefix that tells whether a path lies inside the checkout.
const QString root = QDir::cleanPath(QStringLiteral(PADX42_SOURCE_DIR));

// A file that cannot be opened reads as empty text, so its callers see a document with no links
// and no headings instead of an error.
QString textOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The Markdown files of the checkout, relative to its root, sorted. Build trees (a folder with
// a CMakeCache.txt), node_modules and hidden folders are no part of it.
QStringList documentsUnder(const QString &dir)
{
    // Depth first: a subfolder's documents are put in where its name sorts among the entries of
    // its parent, files and folders mixed.
    QStringList found;
    const QDir here(dir);
    // Hidden entries stay out because the filter does not ask for QDir::Hidden.
    for (const QFileInfo &entry :
         here.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        if (entry.isDir()) {
            // The cache file is looked for in subfolders only, never in the folder the search
            // starts from, so a build made in the root itself does not empty the list.
            if (entry.fileName() != QLatin1String("node_modules") &&
                !QFileInfo::exists(entry.filePath() + QStringLiteral("/CMakeCache.txt")))
                found << documentsUnder(entry.filePath());
        } else if (entry.suffix() == QLatin1String("md")) {
            // Relative to root and not to dir, so the results of the recursion can be appended as
            // they are. destinationOf() gives the same form, such as docs/admin.md, which lets the
            // tests compare the two as plain strings.
            found << QDir(root).relativeFilePath(entry.filePath());
        }
    }
    return found;
}

const QStringList &documents()
{
    // The tree is walked once, at the first call; a file added later in the run is not seen.
    static const QStringList docs = documentsUnder(root);
    return docs;
}

const QStringList &anchorsOfDocument(const QString &relative)
{
    // Many links lead into the same few documents, so each is parsed once. Use the returned
    // reference before the next call: an insertion may move the entries of the hash.
    static QHash<QString, QStringList> cache;
    auto it = cache.find(relative);
    if (it == cache.end())
        it =
            cache.insert(relative, markdown::anchorsOf(textOf(root + QLatin1Char('/') + relative)));
    return *it;
}

// Where a link of a document leads: the file, relative to the root (empty when it leaves the
// checkout), and the anchor (empty when none).
struct Destination
{
    QString file;
    QString anchor;
};

Destination destinationOf(const QString &document, const QString &target)
{
    // The target is cut at the first # before the path is percent-decoded, so an escaped %23 stays
    // part of the file name: a%23b.md#c gives the file a#b.md and the anchor c. The anchor itself
    // is not decoded.
    const int hash = int(target.indexOf(QLatin1Char('#')));
    const QString path =
        QUrl::fromPercentEncoding(target.left(hash < 0 ? target.size() : hash).toUtf8());
    const QString anchor = hash < 0 ? QString() : target.mid(hash + 1);
    // A target such as #top stays in its own document. An empty target ends here too, which is why
    // the link test rejects it before calling.
    if (path.isEmpty())
        return {document, anchor};
    if (path.startsWith(QLatin1Char('/')))
        return {QString(), anchor}; // the hosting site's root, not a file of this one
    // A link counts from the folder of its document, and cleanPath folds the dots:
    // ../bench/README.md in docs/admin.md becomes docs/../bench/README.md, then bench/README.md
    // under the root.
    const QString full = QDir::cleanPath(QFileInfo(root + QLatin1Char('/') + document).path() +
                                         QLatin1Char('/') + path);
    // The slash in the prefix matters: without it, a neighbour such as /src/pad-old would pass as
    // part of /src/pad.
    if (!full.startsWith(root + QLatin1Char('/')))
        return {QString(), anchor};
    return {QDir(root).relativeFilePath(full), anchor};
}

} // namespace

// The first two tests hold the Markdown reader to fixed samples; the others then rely on that
// reader to judge the real documents. Qt Test runs each test once for every row of the function
// with the same name and _data.
class TestDocLinks : public QObject
{
    Q_OBJECT

private slots:
    void headingsGetTheAnchorsTheHostingSiteGivesThem_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("anchors");
        QTest::addRow("words and a bracket") << "## Quick start (Debian 12 or Debian 13)"
                                             << QStringList{"quick-start-debian-12-or-debian-13"};
        // Slashes, dots and the colon vanish without leaving a hyphen; only the spaces turn into
        // hyphens.
        QTest::addRow("a path loses its slashes and dots")
            << "## The configuration file: /etc/padx42/padx42.conf"
            << QStringList{"the-configuration-file-etcpadx42padx42conf"};
        // Three hyphens: one from the space and two from the option itself.
        QTest::addRow("an option keeps its hyphens")
            << "## Checking a desk: padx42 --check"
            << QStringList{"checking-a-desk-padx42---check"};
        QTest::addRow("an apostrophe goes")
            << "### A web developer's box" << QStringList{"a-web-developers-box"};
        QTest::addRow("code keeps its text") << "#### `PadxHello`" << QStringList{"padxhello"};
        QTest::addRow("underscores stay")
            << "### `padx42_add_test`" << QStringList{"padx42_add_test"};
        QTest::addRow("brackets that are no link go, their words stay")
            << "### The pen data: [data]" << QStringList{"the-pen-data-data"};
        QTest::addRow("a link keeps its words")
            << "## See [the keeper](admin.md#x)" << QStringList{"see-the-keeper"};
        QTest::addRow("letters of other scripts stay")
            << "## 退出 menu" << QStringList{"退出-menu"};
        // The count runs over the whole text whatever the level: the third heading has four hashes
        // and still gets -2.
        QTest::addRow("a repeated heading gets -1, then -2")
            << "### Service to page\ntext\n### Service to page\n#### Service to page"
            << QStringList{"service-to-page", "service-to-page-1", "service-to-page-2"};
        QTest::addRow("closing hashes are no text") << "## Title ##" << QStringList{"title"};
        QTest::addRow("a hash with no space after it is no heading")
            << "#hashtag\n    # indented code\n## Real" << QStringList{"real"};
        QTest::addRow("a comment in a fenced block is no heading")
            << "```sh\n# the message, saved\n```\n~~~\n## not either\n~~~\n## After"
            << QStringList{"after"};
        // The inner line of three backquotes is shorter than the opening four, so the block goes
        // on and its heading does not count.
        QTest::addRow("a longer fence is closed only by one as long")
            << "````md\n```\n## inside\n````\n## Outside" << QStringList{"outside"};
    }

    void headingsGetTheAnchorsTheHostingSiteGivesThem()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, anchors);
        QCOMPARE(markdown::anchorsOf(text), anchors);
    }

    void linksAreReadAsTheHostingSiteReadsThem_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("links"); // "line target"
        QTest::addRow("an inline link")
            << "See [the guide](docs/admin.md)." << QStringList{"1 docs/admin.md"};
        QTest::addRow("words over two lines, on the line of the target")
            << "text\nsee [the port\nkeeper](admin.md#the-port-keeper) there"
            << QStringList{"3 admin.md#the-port-keeper"};
        QTest::addRow("an anchor of the same file") << "[up](#top)" << QStringList{"1 #top"};
        QTest::addRow("a title after the target") << "[a](b.md \"the b\")" << QStringList{"1 b.md"};
        QTest::addRow("an image") << "![the tray](shots/tray.png)"
                                  << QStringList{"1 shots/tray.png"};
        QTest::addRow("a reference definition")
            << "[keeper]: docs/admin.md#keeper" << QStringList{"1 docs/admin.md#keeper"};
        QTest::addRow("two links on a line, in order")
            << "[a](a.md) and [`b`](b.md)" << QStringList{"1 a.md", "1 b.md"};
        QTest::addRow("web addresses are not followed")
            << "[w](https://example.org/x.md), [m](mailto:a@example.org), <https://example.org>"
            << QStringList{};
        QTest::addRow("a link in code is no link")
            << "`[a](b.md)` and\n```md\n[c](d.md)\n```\n    text" << QStringList{};
        QTest::addRow("a code span with a bracket ends before the link")
            << "`a]` then [b](c.md)" << QStringList{"1 c.md"};
        QTest::addRow("a backquote with no partner is text")
            << "it`s [b](c.md)" << QStringList{"1 c.md"};
        // The single backquote cannot close a span opened by two, so the first target is still
        // code.
        QTest::addRow("a span of two backquotes holds one")
            << "``a`](x.md)`` [b](c.md)" << QStringList{"1 c.md"};
        QTest::addRow("words do not run over a blank line")
            << "[a\n\nb](c.md)" << QStringList{"3 c.md"};
        QTest::addRow("lines count past blank lines and fences")
            << "x\n\n```\ny\n```\n[b](c.md)" << QStringList{"6 c.md"};
        QTest::addRow("an empty target is kept, to be found wanting")
            << "[a]()" << QStringList{"1 "};
    }

    void linksAreReadAsTheHostingSiteReadsThem()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, links);
        QStringList found;
        for (const markdown::Link &link : markdown::linksOf(text))
            found << QStringLiteral("%1 %2").arg(link.line).arg(link.target);
        QCOMPARE(found, links);
    }

    void theGuidesAreFoundAndLink()
    {
        // These names guard against an empty pass: if the search or the reader found nothing, the
        // link test below would have nothing to check.
        const QStringList guides{"README.md",           "CHANGES.md",          "docs/admin.md",
                                 "docs/protocol.md",    "docs/development.md", "bench/README.md",
                                 "clients/js/README.md"};
        for (const QString &guide : guides) {
            QVERIFY2(documents().contains(guide), qPrintable(guide + " is not found"));
            QVERIFY2(!markdown::linksOf(textOf(root + QLatin1Char('/') + guide)).isEmpty(),
                     qPrintable(guide + " has no link"));
        }
    }

    void everyLinkLeadsToAFileAndHeadingOfTheCheckout_data()
    {
        QTest::addColumn<QString>("document");
        QTest::addColumn<QString>("target");
        for (const QString &document : documents()) {
            QSet<QString> rows;
            for (const markdown::Link &link :
                 markdown::linksOf(textOf(root + QLatin1Char('/') + document))) {
                // The target is filled in last, so an escape in it, such as %20, is not taken for
                // a place marker by a later arg().
                const QString row =
                    QStringLiteral("%1:%2 %3").arg(document).arg(link.line).arg(link.target);
                // The same target twice on one line would give two rows of one name; one check is
                // enough. The set can start afresh for each document because the row name begins
                // with its path.
                if (!rows.contains(row)) {
                    rows.insert(row);
                    QTest::newRow(qPrintable(row)) << document << link.target;
                }
            }
        }
    }

    void everyLinkLeadsToAFileAndHeadingOfTheCheckout()
    {
        QFETCH(QString, document);
        QFETCH(QString, target);
        // Must come before destinationOf(), which resolves an empty target to the document itself,
        // and that would pass.
        QVERIFY2(!target.isEmpty(), "the link has no target");
        const Destination to = destinationOf(document, target);
        QVERIFY2(!to.file.isEmpty(), "the link leads out of the checkout");
        // A folder is enough here; only a link with an anchor needs a Markdown file.
        QVERIFY2(QFileInfo::exists(root + QLatin1Char('/') + to.file),
                 qPrintable(to.file + " is not there"));
        if (to.anchor.isEmpty())
            return;
        QVERIFY2(to.file.endsWith(QLatin1String(".md")),
                 qPrintable("#" + to.anchor + " into " + to.file + ", which is no Markdown file"));
        // The match is exact, including case and the number added to a repeated heading.
        QVERIFY2(anchorsOfDocument(to.file).contains(to.anchor),
                 qPrintable(to.file + " has no heading whose anchor is #" + to.anchor));
    }

    // A breadth-first walk over the links, with anchors ignored. A document is marked as reached
    // when it is queued, so it is read once and documents that link to each other do not keep the
    // loop going.
    void everyDocumentIsReachedFromTheReadme()
    {
        QSet<QString> reached{QStringLiteral("README.md")};
        QStringList next{QStringLiteral("README.md")};
        while (!next.isEmpty()) {
            const QString document = next.takeFirst();
            for (const markdown::Link &link :
                 markdown::linksOf(textOf(root + QLatin1Char('/') + document))) {
                const QString file = destinationOf(document, link.target).file;
                // A link out of the checkout has an empty file and fails the first condition. The
                // last one keeps out targets that do not exist or lie in a folder the search
                // skips.
                if (file.endsWith(QLatin1String(".md")) && !reached.contains(file) &&
                    documents().contains(file)) {
                    reached.insert(file);
                    next << file;
                }
            }
        }
        // All are gathered first, so that one failure names every unreached document.
        QStringList unreached;
        for (const QString &document : documents())
            if (!reached.contains(document))
                unreached << document;
        QVERIFY2(unreached.isEmpty(),
                 qPrintable("no link leads to " + unreached.join(QLatin1String(", "))));
    }
};

QTEST_GUILESS_MAIN(TestDocLinks)
#include "tst_doclinks.moc"
