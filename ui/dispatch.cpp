/*
 * Routes window events and menu command numbers to the program's command handlers through two
 * fixed tables. widgetEvent matches a widget id and event kind, and menuCommand matches a command
 * number; each hands the Dispatch itself to the handler, which reaches the shared AppState and
 * MainWindow through its app and window references. A right-click on a register list opens the row
 * menu, and the chosen item re-enters through menuCommand like any other command. timerTick drives
 * terminal polling, and tabChanged keeps the fitted register list and activeTransport in step with
 * the selected tab.
 */
#include "ui/dispatch.h"

#include "commands/register_commands.h"
#include "commands/serial_commands.h"
#include "commands/tcp_commands.h"
#include "terminal/terminal.h"
#include "tools/port_scan.h"
#include "tools/table_menu.h"
#include "ui/main_window.h"
#include "ui/web_addresses.h"

namespace kalvenor {

namespace {

using WidgetHandler = void (*)(Dispatch& d, WidgetId id);
using CommandHandler = void (*)(Dispatch& d, int command);

// One table entry: its handler runs only when both the widget id and the event kind match, and it
// is passed the id so that one function can serve several widgets.
struct WidgetRoute
{
    WidgetId id;
    UiEvent event;
    WidgetHandler handler;
};

struct CommandRoute
{
    int command;
    CommandHandler handler;
};

// Menu commands are kept as plain ints in the table because menuCommand receives a bare number,
// which may also come back from the row menu.
constexpr int command(MenuCommand c) { return static_cast<int>(c); }

void applySerialChanges(Dispatch& d, WidgetId) { serialApplyChanges(d.app.modbus, d.window); }

void showTableMenu(Dispatch& d, WidgetId list)
{
    // The menu's choice arrives like any other menu command.
    const int chosen = showRowMenu(d.app.rowMenu, d.window, list);
    // A result of 0 means the menu closed without a choice, so nothing is dispatched.
    if (chosen != 0)
        d.menuCommand(chosen);
}

void chooseLineEnd(Dispatch& d, WidgetId option)
{
    // The clicked option's own id is what tells selectLineEnd which line ending was picked; all
    // four options share this handler.
    selectLineEnd(d.app.terminal, d.window, option);
}

// Return, Up and Down act only for the terminal's input field on the "Seriell" tab.
bool terminalKeysApply(Dispatch& d)
{
    // Both checks are needed: a shortcut arrives as a menu command whatever has focus, so without
    // them Return or an arrow key would send or step history from any field or tab.
    return d.window.currentIndex(WidgetId::TabPanel) == SerialTerminalTab
        && d.window.hasFocus(WidgetId::TerminalInputField);
}

void copyMenuCell(Dispatch& d, int number)
{
    // The four copy commands share this handler; the offset from CopyAddressHex is passed on as
    // the cell number, so CopyAddressHex itself passes 0.
    copyCell(d.app.rowMenu, d.window, number - command(MenuCommand::CopyAddressHex));
}

// clang-format off
const WidgetRoute widgetRoutes[] = {
    // Every serial setting the operator changes is applied at once.
    {WidgetId::RtuPortCombo, UiEvent::TextEdited, applySerialChanges},
    {WidgetId::RtuPortCombo, UiEvent::SelectionChanged, applySerialChanges},
    {WidgetId::RtuPortCombo, UiEvent::FocusLost, applySerialChanges},
    {WidgetId::BaudCombo, UiEvent::SelectionChanged, applySerialChanges},
    {WidgetId::ParityCombo, UiEvent::SelectionChanged, applySerialChanges},
    {WidgetId::DataBitsCombo, UiEvent::SelectionChanged, applySerialChanges},
    {WidgetId::StopBitsCombo, UiEvent::SelectionChanged, applySerialChanges},
    {WidgetId::HandshakeCombo, UiEvent::SelectionChanged, applySerialChanges},
    {WidgetId::SlaveIdSpin, UiEvent::ValueChanged, applySerialChanges},
    {WidgetId::RtuTimeoutSpin, UiEvent::ValueChanged, applySerialChanges},

    {WidgetId::ScanButton, UiEvent::Pressed,
        [](Dispatch& d, WidgetId) { portScanCommand(d.app.modbus.serial, d.window); }},
    {WidgetId::ConnectButton, UiEvent::Pressed,
        [](Dispatch& d, WidgetId) { serialConnect(d.app.modbus, d.window); }},
    {WidgetId::DisconnectButton, UiEvent::Pressed,
        [](Dispatch& d, WidgetId) { serialDisconnect(d.app.modbus, d.window); }},
    {WidgetId::TcpConnectButton, UiEvent::Pressed,
        [](Dispatch& d, WidgetId) { tcpConnect(d.app.modbus, d.window); }},
    {WidgetId::TcpDisconnectButton, UiEvent::Pressed,
        [](Dispatch& d, WidgetId) { tcpDisconnect(d.app.modbus, d.window); }},
    {WidgetId::TabPanel, UiEvent::TabChanged,
        [](Dispatch& d, WidgetId) { tabChanged(d.app, d.window); }},

    {WidgetId::RtuReadButton, UiEvent::Pressed,
        [](Dispatch& d, WidgetId) { rtuReadCommand(d.app.modbus, d.window); }},
    {WidgetId::RtuWriteSingleButton, UiEvent::Pressed,
        [](Dispatch& d, WidgetId) { rtuWriteSingleCommand(d.app.modbus, d.window); }},
    {WidgetId::RtuWriteMultipleButton, UiEvent::Pressed,
        [](Dispatch& d, WidgetId) { rtuWriteMultipleCommand(d.app.modbus, d.window); }},
    {WidgetId::TcpReadButton, UiEvent::Pressed,
        [](Dispatch& d, WidgetId) { tcpReadCommand(d.app.modbus, d.window); }},
    {WidgetId::TcpWriteSingleButton, UiEvent::Pressed,
        [](Dispatch& d, WidgetId) { tcpWriteSingleCommand(d.app.modbus, d.window); }},
    {WidgetId::TcpWriteMultipleButton, UiEvent::Pressed,
        [](Dispatch& d, WidgetId) { tcpWriteMultipleCommand(d.app.modbus, d.window); }},
    {WidgetId::RtuRegisterList, UiEvent::RightClick, showTableMenu},
    {WidgetId::TcpRegisterList, UiEvent::RightClick, showTableMenu},

    {WidgetId::WebLink, UiEvent::Clicked,
        [](Dispatch& d, WidgetId) { d.window.dialogs().openWebPage(MakerWebAddress); }},
    {WidgetId::ClearLogButton, UiEvent::Pressed,
        [](Dispatch& d, WidgetId) { d.window.clearLog(); }},
    {WidgetId::DonateImage, UiEvent::Clicked,
        [](Dispatch& d, WidgetId) { d.window.dialogs().openWebPage(DonationWebAddress); }},

    {WidgetId::LineEndNoneOption, UiEvent::Clicked, chooseLineEnd},
    {WidgetId::LineEndLfOption, UiEvent::Clicked, chooseLineEnd},
    {WidgetId::LineEndCrOption, UiEvent::Clicked, chooseLineEnd},
    {WidgetId::LineEndCrLfOption, UiEvent::Clicked, chooseLineEnd},
    {WidgetId::TerminalSendButton, UiEvent::Pressed,
        [](Dispatch& d, WidgetId) { terminalSend(d.app.terminal, d.app.modbus.serial, d.window); }},
};

// Keyboard shortcuts and row-menu items both land here; the shortcut entries do nothing unless
// terminalKeysApply holds.
const CommandRoute commandRoutes[] = {
    {command(MenuCommand::InfoMenuItem), [](Dispatch& d, int) { d.window.showInfoWindow(); }},
    {command(MenuCommand::SendShortcut), [](Dispatch& d, int) {
        if (terminalKeysApply(d))
            terminalSend(d.app.terminal, d.app.modbus.serial, d.window);
    }},
    {command(MenuCommand::HistoryBackShortcut), [](Dispatch& d, int) {
        if (terminalKeysApply(d))
            historyBack(d.app.terminal, d.window);
    }},
    {command(MenuCommand::HistoryForwardShortcut), [](Dispatch& d, int) {
        if (terminalKeysApply(d))
            historyForward(d.app.terminal, d.window);
    }},
    {command(MenuCommand::CopyAddressHex), copyMenuCell},
    {command(MenuCommand::CopyAddressDec), copyMenuCell},
    {command(MenuCommand::CopyValueHex), copyMenuCell},
    {command(MenuCommand::CopyValueDec), copyMenuCell},
    {command(MenuCommand::CopyRow), [](Dispatch& d, int) { copyRow(d.app.rowMenu, d.window); }},
    {command(MenuCommand::ExportCsv), [](Dispatch& d, int) {
        // menuList can be null, for example when no row menu was shown yet, and then export is
        // skipped rather than dereferencing it.
        if (d.app.rowMenu.menuList)
            exportTableCsv(d.window, *d.app.rowMenu.menuList);
    }},
};
// clang-format on

} // namespace

Dispatch::Dispatch(AppState& appState, MainWindow& mainWindow)
    : app(appState)
    , window(mainWindow)
{
}

void Dispatch::widgetEvent(WidgetId id, UiEvent event)
{
    // A linear scan where the first matching entry wins: a second entry for the same id and event
    // would never run, and an event with no entry is silently ignored.
    for (const WidgetRoute& route : widgetRoutes) {
        if (route.id == id && route.event == event) {
            route.handler(*this, id);
            return;
        }
    }
}

void Dispatch::menuCommand(int number)
{
    for (const CommandRoute& route : commandRoutes) {
        // Same first-match rule as widgetEvent; an unknown number, including one returned by the
        // row menu without a route, does nothing.
        if (route.command == number) {
            route.handler(*this, number);
            return;
        }
    }
}

// Terminal polling runs only as often as the caller drives this tick.
void Dispatch::timerTick() { terminalPoll(app.terminal, app.modbus.serial, window); }

void tabChanged(AppState& app, MainWindow& window)
{
    const int tab = window.currentIndex(WidgetId::TabPanel);
    // Only the two read tabs get their register list refitted when they become visible; other tabs
    // leave the lists alone.
    if (tab == RtuReadTab)
        window.fitRegisterList(WidgetId::RtuRegisterList);
    else if (tab == TcpReadTab)
        window.fitRegisterList(WidgetId::TcpRegisterList);

    // The log line is written only on an actual change: going from RtuReadTab to RtuWriteTab with
    // activeTransport already 0 logs nothing, and a tab outside both groups leaves activeTransport
    // unchanged.
    if ((tab == RtuReadTab || tab == RtuWriteTab || tab == SerialTerminalTab)
        && app.activeTransport != 0) {
        app.activeTransport = 0;
        window.appendLog("Transport: Seriell/RTU aktiv.");
    } else if ((tab == TcpReadTab || tab == TcpWriteTab) && app.activeTransport != 1) {
        app.activeTransport = 1;
        window.appendLog("Transport: TCP aktiv.");
    }
}

} // namespace kalvenor
