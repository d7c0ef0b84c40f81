/*
 * Shows the statistics in two places: it pushes the total and secured counts into the main
 * dialog's and the log window's links, and it builds a modal box whose text comes from
 * StatisticsBoxText. The box's text is drawn by a label that expands tabs to fixed stops, so the
 * figures line up in one column in any font.
 */
#include "desktop/statistics_displays.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "desktop/log_window.h"
#include "desktop/preferences_dialog.h"
#include "headless/statistics_text.h"

namespace hbt {

namespace {

// The box's text drawn as the classic message box draws it: a tab goes to the
// next multiple of eight 'x' widths, which puts every figure in one column.
class TabbedText : public QLabel {
public:
    explicit TabbedText(const QString& text) : QLabel(text) { setTextFormat(Qt::PlainText); }

    QSize sizeHint() const override {
        // The very large rectangle lets the text take its natural size, and TextExpandTabs with
        // the same stop that paintEvent uses keeps the measured width equal to the drawn one.
        const QRect bounds =
            fontMetrics().boundingRect(QRect(0, 0, 100000, 100000), Qt::TextExpandTabs, text(), TabStop());
        const QMargins margins = contentsMargins();
        return bounds.size() + QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        QTextOption option(Qt::AlignLeft | Qt::AlignTop);
        option.setTabStopDistance(TabStop());
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawText(QRectF(contentsRect()), text(), option);
    }

private:
    // With an 'x' 7 pixels wide, the stops fall at 56, 112, 168 and so on, and a figure after a
    // tab starts at the first of these past its label.
    int TabStop() const { return 8 * fontMetrics().horizontalAdvance(QLatin1Char('x')); }
};

}  // namespace

void RefreshStatisticsLinks(const HbtStatistics& statistics, CPreferencesDlg& dialog, CLogWindow& logWindow) {
    // The dialog and the log window each take their figures from a separate call; they do not
    // share one result.
    const StatisticsFigures forDialog = ComputeStatisticsFigures(statistics);
    dialog.SetStatistics(forDialog.total, forDialog.secured);
    const StatisticsFigures forLog = ComputeStatisticsFigures(statistics);
    logWindow.SetStatistics(forLog.total, forLog.secured);
}

void ShowStatisticsBox(const HbtStatistics& statistics, QWidget* owner) {
    QDialog box(owner);
    box.setWindowTitle(QStringLiteral("Harbinet Statistics"));
    auto* layout = new QVBoxLayout(&box);
    // SetFixedSize gives the box its layout's size hint and keeps the user from resizing it, so
    // the text is never wrapped or clipped.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->setContentsMargins(18, 16, 18, 12);
    layout->setSpacing(14);
    auto* text = new TabbedText(QString::fromStdWString(StatisticsBoxText(ComputeStatisticsFigures(statistics))));
    text->setObjectName(QStringLiteral("statisticsText"));
    layout->addWidget(text);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &box, &QDialog::accept);
    layout->addWidget(buttons);
    // exec blocks in a local event loop until OK is pressed; the box is on the stack, and the
    // layout, the text and the buttons are its children, so all of them go when it returns.
    box.exec();
}

}  // namespace hbt
