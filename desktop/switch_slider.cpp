/*
 * A horizontal two-position switch built on QAbstractSlider; the thumb is drawn and hit-tested
 * through ThumbLeft, FindSwitchPositions and the band helpers. A press on the thumb starts a drag
 * that follows the cursor, and a press beside it triggers a page step; keyboard and wheel actions
 * arrive through actionTriggered. Every kind of scroll is reported as switchScrolled with the
 * slider position, and the receiver decides where the thumb finally goes. dragging_ and
 * grabOffset_ carry a drag from the press to the release, and a release or EndDrag must clear
 * them.
 */
#include "desktop/switch_slider.h"

#include <QFontDatabase>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace hbt {

namespace {

const QColor kOnGreen(50, 200, 0);
const QColor kLabelGrey(128, 128, 128);

}  // namespace

CSliderCtrlHbt::CSliderCtrlHbt(QWidget* parent) : QAbstractSlider(parent) {
    setOrientation(Qt::Horizontal);
    // A press beside the thumb triggers a step of the size kSwitchMiddle through PressAt.
    setRange(0, kSwitchMaximum);
    setPageStep(kSwitchMiddle);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Keys and the wheel arrive as actions; mouse scrolls are reported by the handlers below.
    connect(this, &QAbstractSlider::actionTriggered, this, &CSliderCtrlHbt::ReportAction);
}

QSize CSliderCtrlHbt::sizeHint() const { return {260, 32}; }
QSize CSliderCtrlHbt::minimumSizeHint() const { return {200, 28}; }

// Recomputed from the current width on each call, so the off and on positions move whenever the
// widget is resized.
SwitchPositions CSliderCtrlHbt::Positions() const { return FindSwitchPositions(width(), ThumbLength()); }

int CSliderCtrlHbt::ThumbCentre(int position) const {
    // Integer halving: a thumb 48 pixels long whose left edge is at 70 has its centre at 94.
    return ThumbLeft(position, width(), ThumbLength()) + ThumbLength() / 2;
}

void CSliderCtrlHbt::EndDrag() {
    dragging_ = false;
    setSliderDown(false);
}

void CSliderCtrlHbt::resizeEvent(QResizeEvent* event) {
    QAbstractSlider::resizeEvent(event);
    // The two positions move with the width: a switch at rest stays where it was.
    if (dragging_) return;
    const SwitchPositions positions = Positions();
    // A position above the middle snaps to the new on position and any other to the new off one;
    // during a drag the thumb keeps its place under the cursor.
    setSliderPosition(sliderPosition() > kSwitchMiddle ? positions.on : positions.off);
}

void CSliderCtrlHbt::ReportAction(int action) {
    // Per QAbstractSlider, the slider position already includes the action's step when
    // actionTriggered fires, but the value has not yet been propagated.
    const int p = sliderPosition();
    switch (action) {
        case SliderSingleStepAdd: emit switchScrolled(SwitchScroll::LineDown, p); break;
        case SliderSingleStepSub: emit switchScrolled(SwitchScroll::LineUp, p); break;
        case SliderPageStepAdd: emit switchScrolled(SwitchScroll::PageDown, p); break;
        case SliderPageStepSub: emit switchScrolled(SwitchScroll::PageUp, p); break;
        case SliderToMaximum: emit switchScrolled(SwitchScroll::Bottom, p); break;
        case SliderToMinimum: emit switchScrolled(SwitchScroll::Top, p); break;
        default: break;  // SliderMove: set by the mouse handlers, which report it themselves
    }
}

void CSliderCtrlHbt::PressAt(int x) {
    const int left = ThumbLeft(sliderPosition(), width(), ThumbLength());
    // The thumb's span is half-open: with its left edge at 70 and a length of 48, x from 70 to 117
    // grabs it and 118 is beside it.
    if (x >= left && x < left + ThumbLength()) {
        dragging_ = true;
        // The distance from the thumb's centre to where it was taken, so that later moves keep
        // that point under the cursor instead of jumping the centre there.
        grabOffset_ = x - (left + ThumbLength() / 2);
        setSliderDown(true);
    } else {
        // Left of the thumb pages towards off and right of it towards on; the action reaches
        // ReportAction through actionTriggered.
        triggerAction(x < left ? SliderPageStepSub : SliderPageStepAdd);
    }
}

void CSliderCtrlHbt::mousePressEvent(QMouseEvent* event) {
    const int x = event->position().toPoint().x();
    // Presses in the OFF and ON quarters, and presses with other buttons, are ignored.
    if (event->button() == Qt::LeftButton && InActiveBand(x, width())) PressAt(x);
}

void CSliderCtrlHbt::mouseMoveEvent(QMouseEvent* event) {
    const int x = event->position().toPoint().x();
    // Moves outside the active band are dropped, so the thumb stays at the last position it
    // reached inside the band.
    if (!dragging_ || !InActiveBand(x, width())) return;
    // Subtracting grabOffset_ turns the cursor's x back into the thumb centre that
    // PositionForThumbCentre expects.
    const int p = PositionForThumbCentre(x - grabOffset_, width(), ThumbLength());
    setSliderPosition(p);
    emit switchScrolled(SwitchScroll::Dragged, p);
}

void CSliderCtrlHbt::FinishDrag(int x) {
    // A release outside the band is first pulled to the band's nearest edge, so the drag ends at a
    // position the band allows.
    const int p = PositionForThumbCentre(IntoActiveBand(x, width()) - grabOffset_, width(), ThumbLength());
    dragging_ = false;
    setSliderPosition(p);
    setSliderDown(false);
    emit switchScrolled(SwitchScroll::Released, p);
    // Released carries the computed position, while EndTracking carries the position after
    // setSliderPosition has kept it within the range.
    emit switchScrolled(SwitchScroll::EndTracking, sliderPosition());
}

void CSliderCtrlHbt::mouseReleaseEvent(QMouseEvent* event) {
    // A release with no drag in progress, such as after a page-step press or after EndDrag,
    // reports nothing.
    if (event->button() != Qt::LeftButton || !dragging_) return;
    FinishDrag(event->position().toPoint().x());
}

void CSliderCtrlHbt::mouseDoubleClickEvent(QMouseEvent* event) {
    // A double click counts as a press, outside the band at its nearest edge.
    if (event->button() == Qt::LeftButton && !dragging_) PressAt(IntoActiveBand(event->position().toPoint().x(), width()));
}

void CSliderCtrlHbt::DrawLabels(QPainter& painter) {
    // The ON colour applies only once the position reaches the on position; being past the middle
    // is not enough.
    const bool on = sliderPosition() >= Positions().on;
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPointSizeF(font.pointSizeF() + 2);
    font.setBold(true);
    painter.setFont(font);
    // Each label fills one outer quarter beside the active band: OFF is right-aligned in the left
    // quarter and ON is left-aligned in the right one.
    const int quarter = width() / 4;
    painter.setPen(on ? kLabelGrey : QColor(Qt::black));
    painter.drawText(QRect(0, 0, quarter, height()), Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("OFF "));
    painter.setPen(on ? kOnGreen : kLabelGrey);
    painter.drawText(QRect(width() - quarter, 0, quarter, height()), Qt::AlignLeft | Qt::AlignVCenter,
                     QStringLiteral(" ON"));
}

void CSliderCtrlHbt::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Locked (by the administrator's policy), it looks as grey as the other controls.
    if (!isEnabled()) painter.setOpacity(0.45);
    DrawLabels(painter);
    const bool on = sliderPosition() >= Positions().on;
    // The channel: a rounded track across the active band only.
    const qreal trackHeight = height() * 0.36;
    // The track runs from a quarter to three quarters of the width, with 36% of the height,
    // centred vertically; a 260 by 32 widget gives a track from 65 to 195 that is about 11.5 high.
    const QRectF track(width() / 4.0, (height() - trackHeight) / 2, width() / 2.0, trackHeight);
    painter.setPen(QPen(QColor(150, 150, 150), 1));
    painter.setBrush(on ? QColor(50, 200, 0).lighter(150) : QColor(215, 215, 215));
    painter.drawRoundedRect(track, trackHeight / 2, trackHeight / 2);
    // The thumb.
    const QRectF thumb(ThumbLeft(sliderPosition(), width(), ThumbLength()) + 0.5, 1.5, ThumbLength() - 1.0,
                       height() - 3.0);
    QLinearGradient shade(thumb.topLeft(), thumb.bottomLeft());
    shade.setColorAt(0, QColor(255, 255, 255));
    shade.setColorAt(1, QColor(222, 222, 222));
    painter.setBrush(shade);
    // The thumb's outline takes the palette's highlight colour while the switch has keyboard
    // focus.
    painter.setPen(QPen(hasFocus() ? palette().highlight().color() : QColor(120, 120, 120), 1));
    painter.drawRoundedRect(thumb, 4, 4);
    // Grip lines in the thumb's middle.
    painter.setPen(QPen(QColor(150, 150, 150), 1));
    const qreal mid = thumb.center().x();
    for (int i = -1; i <= 1; ++i) {
        painter.drawLine(QPointF(mid + i * 4, thumb.top() + thumb.height() * 0.3),
                         QPointF(mid + i * 4, thumb.bottom() - thumb.height() * 0.3));
    }
}

}  // namespace hbt
