// What assistive technology reads of the window, asked through Qt's accessibility interfaces
// (what the AT-SPI bridge serves to a screen reader), and the port field's typing and focus.
#include "tests/ui/window_fixture.h"
#include "ui/info_window.h"
#include "ui/log_view.h"

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kalvenor::test {
namespace {

QAccessibleInterface* logInterface(const RunningWindow& running)
{
    return QAccessible::queryAccessibleInterface(running.window->logView());
}

// Every item's name, and the rows of the items marked selected.
struct ReadList
{
    std::vector<QString> names;
    std::vector<int> selected;
};

ReadList readItems(QAccessibleInterface* list)
{
    ReadList read;
    for (int i = 0; i < list->childCount(); ++i) {
        QAccessibleInterface* item = list->child(i);
        if (!item) {
            ADD_FAILURE() << "no item " << i;
            break;
        }
        EXPECT_EQ(item->role(), QAccessible::ListItem) << i;
        EXPECT_TRUE(item->state().selectable) << i;
        EXPECT_EQ(list->indexOfChild(item), i);
        EXPECT_EQ(item->parent(), list) << i;
        read.names.push_back(item->text(QAccessible::Name));
        if (item->state().selected)
            read.selected.push_back(i);
    }
    return read;
}

std::vector<QString> viewLines(const LogView* log)
{
    std::vector<QString> lines;
    for (int row = 0; row < log->count(); ++row)
        lines.push_back(log->line(row));
    return lines;
}

TEST(LogAccessibility, AListWithOneItemPerLineAndTheNewestSelected)
{
    RunningWindow running;
    running.showActive();
    running.window->appendLog("TX (8 B): 01 03 00 00 00 02 C4 0B");
    running.window->appendLog("");
    running.window->appendLog("Zeile mit Umlauten: öäü – €");
    const LogView* log = running.window->logView();

    QAccessibleInterface* list = logInterface(running);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->role(), QAccessible::List);
    EXPECT_EQ(list->childCount(), log->count());
    ReadList read = readItems(list);
    EXPECT_EQ(read.names, viewLines(log));
    EXPECT_EQ(read.selected, std::vector<int> {log->count() - 1});
    EXPECT_EQ(list->child(-1), nullptr);
    EXPECT_EQ(list->child(log->count()), nullptr);

    // Asked again, an item is the same interface under the same id.
    QAccessibleInterface* first = list->child(0);
    const QAccessible::Id firstId = QAccessible::uniqueId(first);
    EXPECT_EQ(list->child(0), first);
    EXPECT_EQ(QAccessible::accessibleInterface(firstId), first);

    // The operator picks another line: the selection follows it.
    running.window->logView()->setCurrentRow(1);
    read = readItems(list);
    EXPECT_EQ(read.selected, std::vector<int> {1});
    running.window->appendLog("neu");
    read = readItems(list);
    EXPECT_EQ(read.selected, std::vector<int> {log->count() - 1});
    EXPECT_EQ(read.names.back().mid(11), "neu");
}

TEST(LogAccessibility, ItemsMatchTheRowsOnScreenAtTenThousandLines)
{
    RunningWindow running;
    running.showActive();
    for (int i = 0; i < 10000; ++i)
        running.window->appendLog("Zeile " + std::to_string(i));
    QCoreApplication::processEvents();
    const LogView* log = running.window->logView();
    QAccessibleInterface* list = logInterface(running);
    ASSERT_EQ(list->childCount(), log->count());

    const int newest = log->count() - 1;
    QAccessibleInterface* last = list->child(newest);
    EXPECT_EQ(last->text(QAccessible::Name).mid(11), "Zeile 9999");
    EXPECT_TRUE(last->state().selected);
    EXPECT_FALSE(last->state().offscreen);
    EXPECT_TRUE(list->child(0)->state().offscreen);
    EXPECT_FALSE(list->child(0)->state().selected);
    // The item's rectangle is where its row is painted: hit-testing its middle finds it.
    const QRect shown = last->rect();
    EXPECT_EQ(shown.height(), log->rowHeight());
    EXPECT_TRUE(list->rect().contains(shown.center()));
    EXPECT_EQ(list->childAt(shown.center().x(), shown.center().y()), last);
}

TEST(LogAccessibility, ClearingDropsTheItemsAndWritingStartsAfresh)
{
    RunningWindow running;
    running.showActive();
    running.window->appendLog("eins");
    QAccessibleInterface* list = logInterface(running);
    ASSERT_GE(list->childCount(), 2);
    std::vector<QAccessible::Id> ids;
    for (int i = 0; i < list->childCount(); ++i)
        ids.push_back(QAccessible::uniqueId(list->child(i)));

    QTest::mouseClick(running.find<QPushButton>("ClearLogButton"), Qt::LeftButton);
    ASSERT_EQ(running.window->logView()->count(), 0);
    EXPECT_EQ(list->childCount(), 0);
    EXPECT_EQ(list->child(0), nullptr);
    // A client still holding an old item's id finds nothing behind it.
    for (QAccessible::Id id : ids)
        EXPECT_EQ(QAccessible::accessibleInterface(id), nullptr);

    running.window->appendLog("zwei");
    const ReadList read = readItems(list);
    ASSERT_EQ(read.names.size(), 1u);
    EXPECT_EQ(read.names[0].mid(11), "zwei");
    EXPECT_EQ(read.selected, std::vector<int> {0});
}

TEST(LogAccessibility, ItemsGoWithTheWindow)
{
    RunningWindow running;
    running.window->appendLog("eins");
    QAccessibleInterface* list = logInterface(running);
    const QAccessible::Id listId = QAccessible::uniqueId(list);
    const QAccessible::Id itemId = QAccessible::uniqueId(list->child(list->childCount() - 1));
    running.window.reset();
    EXPECT_EQ(QAccessible::accessibleInterface(itemId), nullptr);
    EXPECT_EQ(QAccessible::accessibleInterface(listId), nullptr);
}

// The caption left of or above each field; the log and the terminal view have none.
TEST(FieldNames, EveryFieldCarriesItsCaption)
{
    RunningWindow running;
    struct Case
    {
        WidgetId field;
        const char* caption;
    };
    const Case cases[] = {
        {WidgetId::RtuPortCombo, "RTU Port"},
        {WidgetId::BaudCombo, "Baudrate"},
        {WidgetId::ParityCombo, "Parität"},
        {WidgetId::DataBitsCombo, "Datenbits"},
        {WidgetId::StopBitsCombo, "Stoppbits"},
        {WidgetId::SlaveIdSpin, "Slave-ID"},
        {WidgetId::RtuTimeoutSpin, "Timeout (ms)"},
        {WidgetId::TcpHostField, "TCP Host/IP"},
        {WidgetId::TcpPortField, "Port"},
        {WidgetId::TcpTimeoutSpin, "Timeout (ms)"},
        {WidgetId::RtuReadTypeCombo, "Typ:"},
        {WidgetId::TcpReadTypeCombo, "Typ:"},
        {WidgetId::RtuReadStartField, "Startadresse (dez.):"},
        {WidgetId::TcpReadStartField, "Startadresse (dez.):"},
        {WidgetId::RtuReadCountField, "Anzahl:"},
        {WidgetId::TcpReadCountField, "Anzahl:"},
        {WidgetId::RtuWriteAddressField, "Adresse (dez.):"},
        {WidgetId::TcpWriteAddressField, "Adresse (dez.):"},
        {WidgetId::RtuWriteValueField, "Wert:"},
        {WidgetId::TcpWriteValueField, "Wert:"},
        {WidgetId::RtuWriteStartField, "Startadresse (dez.):"},
        {WidgetId::TcpWriteStartField, "Startadresse (dez.):"},
        {WidgetId::RtuWriteValuesField, "Werte (CSV):"},
        {WidgetId::TcpWriteValuesField, "Werte (CSV):"},
        {WidgetId::HandshakeCombo, "Handshake:"},
    };
    for (const Case& c : cases) {
        QWidget* field = running.window->widget(c.field);
        ASSERT_NE(field, nullptr) << c.caption;
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(field);
        ASSERT_NE(iface, nullptr) << c.caption;
        // On Linux a combo box's name is its text; there the caption arrives as the label
        // relation, which every field has.
        if (iface->role() != QAccessible::ComboBox) {
            EXPECT_EQ(iface->text(QAccessible::Name), QString::fromUtf8(c.caption))
                << static_cast<int>(c.field);
        }
        const auto labels = iface->relations(QAccessible::Label);
        ASSERT_EQ(labels.size(), 1) << c.caption;
        EXPECT_EQ(labels.first().first->text(QAccessible::Name), QString::fromUtf8(c.caption))
            << static_cast<int>(c.field);
    }
}

TEST(FieldNames, BothPicturesHaveANameAndKeepTheirToolTip)
{
    RunningWindow running;
    QAccessibleInterface* logo
        = QAccessible::queryAccessibleInterface(running.window->widget(WidgetId::WebLink));
    ASSERT_NE(logo, nullptr);
    EXPECT_EQ(logo->text(QAccessible::Name), "Kalvenor-Logo");
    EXPECT_EQ(logo->text(QAccessible::Description), "https://kalvenor.example.org/");

    running.window->showInfoWindow();
    ASSERT_NE(running.window->infoWindow(), nullptr);
    auto* donate = running.window->infoWindow()->findChild<QWidget*>("DonateImage");
    ASSERT_NE(donate, nullptr);
    QAccessibleInterface* picture = QAccessible::queryAccessibleInterface(donate);
    EXPECT_EQ(picture->text(QAccessible::Name), "Spenden");
    EXPECT_EQ(picture->text(QAccessible::Description), "Danke!");
}

// Typed text is the port name, letter for letter, also where it is the start of a listed name
// or a listed name in other letter case; moving on to another field keeps it.
TEST(PortField, KeepsExactlyWhatIsTyped)
{
    RunningWindow running;
    running.showActive();
    for (const char* name : {"COM3", "/dev/ttyS1", "/dev/ttyS10", "/dev/ttyUSB0"})
        running.window->addItem(WidgetId::RtuPortCombo, name);
    auto* combo = running.find<QComboBox>("RtuPortCombo");
    auto* host = running.find<QLineEdit>("TcpHostField");
    for (const char* typed : {"/dev/ttyU", "com", "com3", "/dev/ttyS1", "/dev/ttyS"}) {
        combo->setFocus(Qt::MouseFocusReason);
        combo->lineEdit()->clear();
        QTest::keyClicks(combo->lineEdit(), typed);
        EXPECT_EQ(combo->currentText().toStdString(), typed);
        EXPECT_EQ(running.app->modbus.serial.portName, typed);
        host->setFocus(Qt::MouseFocusReason);
        QCoreApplication::processEvents();
        EXPECT_EQ(combo->currentText().toStdString(), typed) << "after leaving the field";
        EXPECT_EQ(running.app->modbus.serial.portName, typed) << "after leaving the field";
    }
    EXPECT_EQ(combo->count(), 4);
}

// At start nothing inside the window has the keyboard focus, so the operator's first click
// elsewhere does not count as the port field losing it.
TEST(PortField, NoFieldHasTheFocusAtStartAndTheFirstClickChangesNoSetting)
{
    RunningWindow running; // no ports: the field is empty while the port name stays "COM3"
    running.showActive();
    QWidget* focused = QApplication::focusWidget();
    EXPECT_TRUE(focused == nullptr || focused == running.window.get())
        << focused->objectName().toStdString();

    auto* host = running.find<QLineEdit>("TcpHostField");
    QTest::mouseClick(host, Qt::LeftButton);
    QCoreApplication::processEvents();
    ASSERT_TRUE(host->hasFocus());
    EXPECT_EQ(running.app->modbus.serial.portName, "COM3");
    EXPECT_TRUE(
        std::none_of(running.dispatch->widgetEvents.begin(), running.dispatch->widgetEvents.end(),
            [](const auto& e) { return e.first == WidgetId::RtuPortCombo; }));

    // The keyboard still reaches the fields: Tab from the window leads into the first one.
    running.window->activateWindow();
    host->clearFocus();
    running.window->QWidget::setFocus(Qt::OtherFocusReason);
    QTest::keyClick(running.window.get(), Qt::Key_Tab);
    EXPECT_TRUE(running.find<QComboBox>("RtuPortCombo")->hasFocus());
}

} // namespace
} // namespace kalvenor::test
