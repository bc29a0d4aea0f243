#pragma once

// What the link test reads of a Markdown file: the anchors its headings get on the hosting site
// (GitHub's rule: the heading's text in lower case, punctuation left out, each space a hyphen,
// "-1", "-2" after a repeated one) and the relative links it holds, with their lines. Code is
// no Markdown: fenced blocks and code spans hold neither headings nor links. Plain functions.

#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>

#include <algorithm>

namespace markdown {

// The anchor of one heading's text, before any "-1" for a repeat.
inline QString anchorOf(QString heading)
{
    // Inline markup is not text: `code` keeps its text, [a link](target) its words.
    static const QRegularExpression link(QStringLiteral("\\[([^\\]]*)\\]\\([^)]*\\)"));
    heading.replace(link, QStringLiteral("\\1"));
    QString anchor;
    for (const QChar c : heading.trimmed().toLower()) {
        if (c.isLetterOrNumber() || c.isMark() || c == QLatin1Char('-') || c == QLatin1Char('_'))
            anchor += c;
        else if (c == QLatin1Char(' '))
            anchor += QLatin1Char('-');
    }
    return anchor;
}

// The text with every fenced code block's lines blanked out (the lines stay, so line numbers
// hold). A fence is ``` or ~~~, indented or not; it ends at a fence of the same character at
// least as long; an unclosed one runs to the end.
inline QStringList outsideFences(const QString &text)
{
    static const QRegularExpression fence(QStringLiteral("^\\s*(`{3,}|~{3,})"));
    QStringList lines = text.split(QLatin1Char('\n'));
    QString open;
    for (QString &line : lines) {
        const QRegularExpressionMatch m = fence.match(line);
        if (open.isEmpty()) {
            if (m.hasMatch()) {
                open = m.captured(1);
                line.clear();
            }
            continue;
        }
        if (m.hasMatch() && m.captured(1).at(0) == open.at(0) &&
            m.captured(1).size() >= open.size())
            open.clear();
        line.clear();
    }
    return lines;
}

// Each heading's anchor, in the order of the document.
inline QStringList anchorsOf(const QString &text)
{
    static const QRegularExpression atx(
        QStringLiteral("^ {0,3}#{1,6}[ \\t]+(.*?)(?:[ \\t]+#+)?[ \\t]*$"));
    QStringList anchors;
    QSet<QString> seen;
    for (const QString &line : outsideFences(text)) {
        const QRegularExpressionMatch m = atx.match(line);
        if (!m.hasMatch())
            continue;
        const QString base = anchorOf(m.captured(1));
        QString anchor = base;
        for (int n = 1; seen.contains(anchor); ++n)
            anchor = base + QLatin1Char('-') + QString::number(n);
        seen.insert(anchor);
        anchors << anchor;
    }
    return anchors;
}

// The paragraph with its code spans blanked out: a run of backquotes up to the next run of the
// same length; a run with no partner is text.
inline QString outsideCodeSpans(QString paragraph)
{
    // The length of the run of backquotes that starts at i.
    const auto runAt = [&paragraph](int i) {
        int n = 0;
        while (i + n < paragraph.size() && paragraph.at(i + n) == QLatin1Char('`'))
            ++n;
        return n;
    };
    int i = 0;
    while ((i = int(paragraph.indexOf(QLatin1Char('`'), i))) >= 0) {
        const int run = runAt(i);
        int close = i + run;
        while ((close = int(paragraph.indexOf(QLatin1Char('`'), close))) >= 0 &&
               runAt(close) != run)
            close += runAt(close);
        if (close < 0) {
            i += run;
            continue;
        }
        for (int k = i; k < close + run; ++k)
            if (paragraph.at(k) != QLatin1Char('\n'))
                paragraph[k] = QLatin1Char(' ');
        i = close + run;
    }
    return paragraph;
}

struct Link
{
    int line = 0; // from 1
    QString target;
};

// Every link and image of the text whose target is not a web address (a scheme such as https:
// or mailto:): inline ones, "[words](target)" and "[words](target "title")", whose words may
// run over lines of one paragraph, and reference definitions, "[name]: target".
inline QVector<Link> linksOf(const QString &text)
{
    static const QRegularExpression inlineLink(
        QStringLiteral("\\]\\(\\s*<?([^)\\s>]*)>?(?:\\s+\"[^\"]*\")?\\s*\\)"));
    static const QRegularExpression definition(
        QStringLiteral("^ {0,3}\\[[^\\]]+\\]:\\s*<?([^\\s>]+)>?"),
        QRegularExpression::MultilineOption);
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*:"));
    const QStringList lines = outsideFences(text);
    QVector<Link> links;
    // Paragraph by paragraph: a link's words never run over a blank line.
    int first = 0;
    for (int end = 0; end <= lines.size(); ++end) {
        if (end < lines.size() && !lines[end].trimmed().isEmpty())
            continue;
        const QString paragraph = outsideCodeSpans(lines.mid(first, end - first).join('\n'));
        for (const QRegularExpression *re : {&inlineLink, &definition}) {
            auto it = re->globalMatch(paragraph);
            while (it.hasNext()) {
                const QRegularExpressionMatch m = it.next();
                const QString target = m.captured(1);
                if (scheme.match(target).hasMatch())
                    continue;
                const int line = first + 1 + int(paragraph.left(m.capturedStart(1)).count('\n'));
                links.push_back({line, target});
            }
        }
        first = end + 1;
    }
    std::stable_sort(links.begin(), links.end(),
                     [](const Link &a, const Link &b) { return a.line < b.line; });
    return links;
}

} // namespace markdown
