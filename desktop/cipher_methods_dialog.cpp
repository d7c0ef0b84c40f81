/*
 * Both lists are derived by FillCipherSuiteLists from the base mode, the overrides map and the
 * filter text, and are rebuilt whenever any of these changes. Move, Add and Remove only edit
 * overrides_ (code to allowed flag) and then refill, so the lists are never edited directly.
 * Column widths come from the widest catalogue name and the widget's DPI.
 */
#include "desktop/cipher_methods_dialog.h"

#include <QHeaderView>
#include <QMessageBox>
#include <QScrollBar>
#include <QTreeWidget>

#include <algorithm>
#include <vector>

#include "tls_policy/cipher_suite_catalogue.h"
#include "desktop/add_cipher_dialog.h"
#include "desktop_model/cipher_suite_lists.h"
#include "desktop_model/options_model.h"
#include "ui_cipher_methods_dialog.h"

namespace hbt {
namespace {

// Base widths are given at 96 dpi and scaled by Scaled.
constexpr int kIdColumnWidth = 60;     // at 96 dots per inch
constexpr int kNameColumnWidth = 300;  // at 96 dots per inch
constexpr int kVisibleRows = 16;

// Scales by the logical horizontal DPI. For example, 60 px at 144 dpi gives 60*144/96 = 90.
int Scaled(const QWidget* widget, int pixels) { return pixels * widget->logicalDpiX() / 96; }

// Wide enough for the text of any row in this font.
int ColumnWidth(const QWidget* list, int base, const std::vector<QString>& texts) {
    const QFontMetrics metrics = list->fontMetrics();
    int widest = 0;
    for (const QString& text : texts) widest = std::max(widest, metrics.horizontalAdvance(text));
    // Takes the larger of the scaled base and the widest text plus three average characters. With
    // the widest text at 250 and an average character of 7 that gives 271, so at 96 dpi the name
    // base of 300 wins.
    return std::max(Scaled(list, base), widest + 3 * metrics.averageCharWidth());
}

std::vector<QString> CatalogueNames() {
    // A sample user-defined row text is included so that such rows fit as well as catalogue names.
    std::vector<QString> names{QStringLiteral("USER_DEFINED_DDDD")};
    for (const CipherSuiteInfo& suite : CipherSuiteCatalogue()) names.push_back(QString::fromLatin1(suite.name));
    return names;
}

void FillList(QTreeWidget* list, const std::vector<CipherRow>& rows) {
    // Updates are off during the rebuild so the list repaints once.
    list->setUpdatesEnabled(false);
    list->clear();
    QList<QTreeWidgetItem*> items;
    for (const CipherRow& row : rows) {
        auto* item = new QTreeWidgetItem({QString::fromStdString(row.id), QString::fromStdString(row.name)});
        // The suite code is stored in column 0's user data, and SelectedSuite reads it back.
        item->setData(0, Qt::UserRole, row.code);
        // The summary row is only shown in bold; SelectedSuite refuses it, so it can be neither
        // moved nor removed.
        if (row.code == kSummaryRow) {
            QFont bold = list->font();
            bold.setBold(true);
            item->setFont(1, bold);
        }
        items.append(item);
    }
    list->addTopLevelItems(items);
    list->setUpdatesEnabled(true);
}

std::optional<uint16_t> SelectedSuite(const QTreeWidget* list) {
    const QList<QTreeWidgetItem*> selected = list->selectedItems();
    if (selected.isEmpty()) return std::nullopt;
    // The list allows single selection only, so the front item is the only one.
    const int code = selected.front()->data(0, Qt::UserRole).toInt();
    if (code == kSummaryRow) return std::nullopt;
    return static_cast<uint16_t>(code);
}

}  // namespace

CCipherMethodsDlg::CCipherMethodsDlg(int32_t baseMode, std::map<uint16_t, bool> overrides, QWidget* parent)
    : QDialog(parent),
      ui_(std::make_unique<Ui::CipherMethodsDialog>()),
      baseMode_(std::clamp(baseMode, kCipherAllowAll, kCipherSafeOnlyFf)),
      overrides_(std::move(overrides)) {
    ui_->setupUi(this);
    for (int i = kCipherIndexAllowAll; i <= kCipherIndexSafeOnlyFf; ++i) {
        ui_->baseMode->addItem(QString::fromLatin1(kCipherModeTexts[static_cast<std::size_t>(i)]));
    }
    // The combo index is the mode minus one, the inverse of the handler below.
    ui_->baseMode->setCurrentIndex(baseMode_ - 1);
    SetUpList(ui_->allowedList);
    SetUpList(ui_->disabledList);
    Refill();

    // Changing the base mode keeps the overrides; only the derived lists change.
    connect(ui_->baseMode, &QComboBox::currentIndexChanged, this, [this](int index) {
        baseMode_ = index + 1;
        Refill();
    });
    connect(ui_->filter, &QLineEdit::textChanged, this, &CCipherMethodsDlg::Refill);
    connect(ui_->disable, &QPushButton::clicked, this, [this] { Move(ui_->allowedList, false); });
    connect(ui_->allow, &QPushButton::clicked, this, [this] { Move(ui_->disabledList, true); });
    connect(ui_->addAllowed, &QPushButton::clicked, this, [this] { Add(true); });
    connect(ui_->addDisabled, &QPushButton::clicked, this, [this] { Add(false); });
    connect(ui_->removeAllowed, &QPushButton::clicked, this, [this] { Remove(ui_->allowedList); });
    connect(ui_->removeDisabled, &QPushButton::clicked, this, [this] { Remove(ui_->disabledList); });
}

CCipherMethodsDlg::~CCipherMethodsDlg() = default;

void CCipherMethodsDlg::SetUpList(QTreeWidget* list) {
    list->setRootIsDecorated(false);
    list->setUniformRowHeights(true);
    list->setAllColumnsShowFocus(true);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    // Static, so the catalogue names are built once for every list and dialog.
    static const std::vector<QString> names = CatalogueNames();
    const int idWidth = ColumnWidth(list, kIdColumnWidth, {QStringLiteral("0xDDDD")});
    const int nameWidth = ColumnWidth(list, kNameColumnWidth, names);
    list->header()->setStretchLastSection(true);
    list->header()->resizeSection(0, idWidth);
    list->header()->resizeSection(1, nameWidth);
    const int frame = 2 * list->frameWidth();
    // The minimum width holds both columns, the vertical scroll bar and the frame on both sides.
    list->setMinimumWidth(idWidth + nameWidth + list->verticalScrollBar()->sizeHint().width() + frame);
    // Leaves room for kVisibleRows rows below the header.
    list->setMinimumHeight(kVisibleRows * list->fontMetrics().lineSpacing() + list->header()->sizeHint().height() +
                           frame);
}

void CCipherMethodsDlg::Refill() {
    const CipherSuiteLists lists = FillCipherSuiteLists(baseMode_, overrides_, ui_->filter->text().toStdString());
    FillList(ui_->allowedList, lists.allowed);
    FillList(ui_->disabledList, lists.disabled);
}

void CCipherMethodsDlg::Move(QTreeWidget* from, bool allow) {
    const std::optional<uint16_t> code = SelectedSuite(from);
    if (!code) {
        QMessageBox::warning(this, QStringLiteral("Move Cipher Suite"),
                             QStringLiteral("No cipher suite selected. Please select one to move."));
        return;
    }
    // Replaces any override for this code. For a catalogue suite, this sets its list regardless of
    // the base mode.
    overrides_[*code] = allow;
    Refill();
}

void CCipherMethodsDlg::Add(bool allow) {
    CAddCipherDlg add(this);
    if (add.exec() != QDialog::Accepted) return;
    // Adding a code that already has an override only sets the list it belongs to.
    overrides_[add.Code()] = allow;
    Refill();
}

void CCipherMethodsDlg::Remove(QTreeWidget* from) {
    const QString title = QStringLiteral("Remove Cipher Suite");
    const std::optional<uint16_t> code = SelectedSuite(from);
    if (!code) {
        QMessageBox::warning(this, title, QStringLiteral("No cipher suite selected.  Please select one to remove"));
        return;
    }
    // Only codes with an override can be removed. erase returning 0 means the suite is placed by
    // the base mode alone, so it stays, and the user is told to move it instead.
    if (overrides_.erase(*code) == 0) {
        QMessageBox::warning(this, title,
                             QStringLiteral("Cannot remove a predefined cipher suite.\nMove between the lists by "
                                            "arrow buttons to allow or disable."));
        return;
    }
    Refill();
}

}  // namespace hbt
