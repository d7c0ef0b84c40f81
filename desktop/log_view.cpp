/*
 * Shows log records as lines of a read-only plain-text view, each with its time stamp, optional
 * application prefix and message, with links written as anchors. Records are added through one
 * shared cursor that stays open as an edit block until EndBatch, so the document is laid out once
 * per batch. Once the line limit is reached, a block of the oldest lines is removed before each
 * new line. A left click on an anchor is reported through linkPressed and does not start a
 * selection.
 */
#include "desktop/log_view.h"

#include <QMouseEvent>
#include <QScrollBar>
#include <QTextBlock>

#include <algorithm>
#include <ctime>

#include "desktop_model/log_link_target.h"

namespace hbt {

namespace {

const QColor kErrorColour(255, 50, 50);

QString TimeStamp(int64_t time) {
    const std::time_t t = static_cast<std::time_t>(time);
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[32];
    // Gives "[month.day hour:minute:second] " in local time, with a trailing blank; it fits well
    // within the 32-byte buffer.
    std::strftime(stamp, sizeof(stamp), "[%m.%d %H:%M:%S] ", &local);
    return QString::fromLatin1(stamp);
}

// Takes the characters from `from` up to, not including, `to`.
QString Piece(const std::wstring& text, std::size_t from, std::size_t to) {
    return QString::fromWCharArray(text.data() + from, static_cast<qsizetype>(to - from));
}

// Writes the text with the links inside it (offsets in wide characters) as anchors.
void InsertWithLinks(QTextCursor& cursor, const std::wstring& text, const std::vector<LogLink>& links,
                     const QTextCharFormat& plain, const QColor& linkColour) {
    std::size_t done = 0;
    for (const LogLink& link : links) {
        // Offsets are clamped to the text: in a 10-character text, a link at offset 8 of length 5
        // covers characters 8 and 9 only.
        const std::size_t start = std::min<std::size_t>(link.offset, text.size());
        const std::size_t end = std::min<std::size_t>(start + link.length, text.size());
        // Links are expected in order of offset; one that starts inside text already written, for
        // example at 2 after a link that ended at 4, is skipped and stays plain.
        if (start < done) continue;
        cursor.insertText(Piece(text, done, start), plain);
        QTextCharFormat anchor = plain;
        anchor.setAnchor(true);
        anchor.setAnchorHref(QString::fromStdString(LogLinkHref(link)));
        anchor.setForeground(linkColour);
        anchor.setFontUnderline(true);
        cursor.insertText(Piece(text, start, end), anchor);
        done = end;
    }
    cursor.insertText(Piece(text, done, text.size()), plain);
}

}  // namespace

LogView::LogView(QWidget* parent) : QPlainTextEdit(parent) {
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard | Qt::LinksAccessibleByMouse);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // The view is read-only, so keeping undo steps for every appended line would only cost memory.
    document()->setUndoRedoEnabled(false);
    QScrollBar* bar = verticalScrollBar();
    // Records whether the view is scrolled to the bottom; a maximum that grows with added lines is
    // followed only while this is true.
    connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) { atBottom_ = value >= bar->maximum(); });
    connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int maximum) {
        if (atBottom_) bar->setValue(maximum);
    });
}

QTextCursor& LogView::BatchCursor() {
    if (!batch_) {
        batch_.emplace(document());
        // The last position comes before the document's final paragraph separator, so text is
        // appended at the end of the last line.
        batch_->setPosition(document()->characterCount() - 1);
        // The block stays open until EndBatch, so all lines of a batch count as one change for the
        // layout.
        batch_->beginEditBlock();
    }
    return *batch_;
}

void LogView::AppendRecord(const LogRecord& record) {
    QTextCursor& cursor = BatchCursor();
    // At the limit of 5000 lines, the oldest 1000 go at once, leaving room for the next 1000
    // appends before the limit is reached again.
    if (document()->blockCount() >= kMaxLines) DropOldestLines();
    // The first line goes into the document's existing empty block; each later one starts a new
    // block.
    if (!document()->isEmpty()) cursor.insertBlock();
    QTextCharFormat plain;
    const bool error = record.level == kLogError;
    if (error) plain.setForeground(kErrorColour);
    const QColor linkColour = palette().color(QPalette::Link);
    cursor.insertText(TimeStamp(record.time), plain);
    if (!record.screenPrefix.empty()) {
        std::vector<LogLink> appLink;
        // Error lines carry no links, neither in the prefix nor in the message.
        if (!error && !record.appLink.target.empty()) appLink.push_back(record.appLink);
        InsertWithLinks(cursor, record.screenPrefix, appLink, plain, linkColour);
        cursor.insertText(QStringLiteral(" - "), plain);
    }
    InsertWithLinks(cursor, record.message, error ? std::vector<LogLink>{} : record.links, plain, linkColour);
}

void LogView::DropOldestLines() {
    // By position: moving the cursor block by block would lay out every block it passes.
    QTextCursor head(document());
    head.setPosition(document()->findBlockByNumber(kDroppedLines).position(), QTextCursor::KeepAnchor);
    head.removeSelectedText();
}

void LogView::EndBatch() {
    if (!batch_) return;
    batch_->endEditBlock();
    batch_.reset();
}

void LogView::mousePressEvent(QMouseEvent* event) {
    const QString target = event->button() == Qt::LeftButton ? anchorAt(event->position().toPoint()) : QString();
    // Anything but a left click on a link is handled as usual, including selection.
    if (target.isEmpty()) return QPlainTextEdit::mousePressEvent(event);
    // A link click is consumed here, so it neither starts a selection nor moves the cursor.
    event->accept();
    emit linkPressed(target);
}

void LogView::mouseMoveEvent(QMouseEvent* event) {
    const bool overLink = !anchorAt(event->position().toPoint()).isEmpty();
    viewport()->setCursor(overLink ? Qt::PointingHandCursor : Qt::IBeamCursor);
    QPlainTextEdit::mouseMoveEvent(event);
}

}  // namespace hbt
