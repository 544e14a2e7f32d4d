/*
 * Builds the main window from fixed pixel positions: a serial row, a TCP row, a five-page tab
 * panel, a log list, a status bar and an optional logo. Every widget made through place(), and the
 * logo, is entered in m_widgets under its WidgetId, and the rest of the code finds them by id.
 * Widget signals become widget events for m_sink, connected only after the start values are set;
 * while m_sink is null nothing is reported. relayout() stretches the tabs, register lists, logo
 * and log on show and on every resize. The OperatorView methods act on widgets by id, picking the
 * action by the widget's actual type, and return empty, 0 or -1 for an unknown id or a type that
 * does not fit.
 */
#include "ui/main_window.h"

#include "ui/clickable_image.h"
#include "ui/info_window.h"
#include "ui/log_view.h"
#include "ui/pictures_decode.h"
#include "ui/status_text.h"
#include "ui/web_addresses.h"

#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollBar>
#include <QSpinBox>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>

#include <algorithm>
#include <ctime>

namespace kalvenor {

namespace {

// Opening size in pixels. The layout is first computed from the height the window opens with, and
// recomputed on every resize.
constexpr int openingWidth = 1160;
constexpr int openingHeight = 700;
// Least height allowed. It is kept when fitWidthToSerialRow sets the minimum width.
constexpr int leastInnerHeight = 480;
// Top of the tab panel in the client area, below the TCP row, whose fields end at 104.
constexpr int tabPanelTop = 130;
// Left edge of the log list, 10 pixels right of the tab panel, which spans x 10 to 710.
constexpr int logListLeft = 720;
constexpr int logoWidth = 200;
constexpr int logoHeight = 47;

// Conversions between std::string and QString, both through UTF-8.
QString qs(const std::string& text) { return QString::fromStdString(text); }
std::string ss(const QString& text) { return text.toStdString(); }

} // namespace

MainWindow::MainWindow(AppState& app, OperatorDialogs& dialogs, const WindowPictures& pictures)
    : QMainWindow(nullptr,
        Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
            | Qt::WindowCloseButtonHint)
    , m_app(app)
    , m_dialogs(dialogs)
{
    buildFrame();
    buildMenu();
    buildStatusBar();
    // The layout below works from the height the window opened with.
    const int H = innerHeight();
    // Decoded before the rows are built. The donate picture is only kept here; the Info window
    // receives it when opened.
    usePictures(pictures);

    // A first minimum size, replaced by fitWidthToSerialRow once the serial row's real width is
    // known.
    setMinimumSize(1060, leastInnerHeight);
    buildSerialRow();
    buildLogo(pictures.logo);
    // Must run after buildSerialRow, which places the disconnect button it measures, and before
    // buildLog, which sizes the log from the window width.
    fitWidthToSerialRow();
    setSerialToolTips();

    buildTcpRow();
    buildTabs();
    // The panel was built with a provisional height and is fitted here. With H 700 and a status
    // bar of, say, 22 pixels, it gets 700 - 22 - 130 - 30 = 518.
    m_tabs->resize(m_tabs->width(), H - statusBarHeight() - tabPanelTop - 30);
    // The register lists can only be fitted once the panel has its final height.
    fitRegisterList(WidgetId::RtuRegisterList);
    fitRegisterList(WidgetId::TcpRegisterList);
    buildLog(H);
    // Needs the combos and spin fields that buildSerialRow placed.
    setSerialStartValues();
    buildPollTimer();

    // Connected last, so that the start values set above raise no events.
    connectEvents();

    // The window itself holds the keyboard focus until the operator moves it: left to Qt, the
    // first field (RtuPortCombo) would take it on activation, and the operator's first click
    // elsewhere would count as that field losing the focus and apply the serial settings.
    QWidget::setFocus(Qt::OtherFocusReason);
}

MainWindow::~MainWindow()
{
    // The Info window has no parent; it goes with the main window.
    delete m_infoWindow.data();
    // Widgets being taken down still signal (a focus change, a tab removed). Those signals must
    // reach neither the dispatch, which may already be gone, nor this half-destroyed window:
    // the widgets go first, while this is still whole, and report to nobody.
    m_sink = nullptr;
    // This connection is on qApp, which outlives the window, so it is cut by hand before the
    // widgets go.
    QObject::disconnect(m_focusConnection);
    // Deleting m_central takes every placed widget with it. m_log is nulled so that relayout, if a
    // late resize still reaches it, returns at once.
    delete m_central;
    m_central = nullptr;
    m_log = nullptr;
}

template <class T>
T* MainWindow::place(
    QWidget* parent, WidgetId id, const char* name, int x, int y, int width, int height)
{
    // The new widget gets its object name, a widgetId property holding id, and its geometry, and
    // is recorded in m_widgets. Placing a second widget under the same id replaces the entry, and
    // the first widget can no longer be found by id.
    auto* widget = new T(parent);
    widget->setObjectName(name);
    widget->setProperty("widgetId", static_cast<int>(id));
    widget->setGeometry(x, y, width, height);
    m_widgets[static_cast<int>(id)] = widget;
    return widget;
}

QLabel* MainWindow::label(QWidget* parent, const char* text, int x, int y, int width, int height)
{
    // Captions are not entered in m_widgets. Their text is read as UTF-8, so the umlauts in the
    // German captions survive.
    auto* label = new QLabel(QString::fromUtf8(text), parent);
    label->setGeometry(x, y, width, height);
    return label;
}

// Assistive technology reads a field by its caption: as its name for text and spin fields, and
// through the label relation that the buddy sets up for all (on Linux a combo box's name is
// its text).
void MainWindow::caption(QLabel* label, QWidget* field)
{
    label->setBuddy(field);
    field->setAccessibleName(label->text());
}

// Opened at 1160 x 700, centred; the menu bar and status bar share that height.
void MainWindow::buildFrame()
{
    setObjectName("MainWindow");
    setWindowTitle("Kalvenor");
    m_central = new QWidget(this);
    m_central->setObjectName("ClientArea");
    setCentralWidget(m_central);
    resize(openingWidth, openingHeight);
    // Centred: the top-left corner is the available area's centre minus half of 1160 x 700.
    // Without a primary screen the window keeps Qt's placement.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect available = screen->availableGeometry();
        move(available.center() - QPoint(openingWidth / 2, openingHeight / 2));
    }
}

void MainWindow::buildMenu()
{
    QMenu* menu = menuBar()->addMenu("Menü");
    QAction* info = menu->addAction("Info...");
    info->setObjectName("InfoMenuItem");
    // A menu pick reaches the sink as a menuCommand carrying the MenuCommand value as an int;
    // before a sink is set it is dropped.
    connect(info, &QAction::triggered, this, [this] {
        if (m_sink)
            m_sink->menuCommand(static_cast<int>(MenuCommand::InfoMenuItem));
    });
}

void MainWindow::buildStatusBar()
{
    QStatusBar* bar = statusBar();
    bar->setObjectName("StatusBar");
    m_rtuStatus = new QLabel(bar);
    m_rtuStatus->setObjectName("RtuStatusField");
    // The RTU field is fixed at 380 pixels. The TCP field takes the rest of the bar through
    // stretch factor 1.
    m_rtuStatus->setFixedWidth(380);
    m_tcpStatus = new QLabel(bar);
    m_tcpStatus->setObjectName("TcpStatusField");
    bar->addWidget(m_rtuStatus);
    bar->addWidget(m_tcpStatus, 1);
    // statusBarHeight and refreshStatusBar check this flag before they touch the bar or its
    // labels.
    m_app.statusBarPresent = true;
}

// The window's icon, and the picture the Info window shows; a picture that does not decode is
// left out.
void MainWindow::usePictures(const WindowPictures& pictures)
{
    const QImage icon = decodeIconFile(pictures.icon.data(), pictures.icon.size());
    if (!icon.isNull())
        setWindowIcon(QIcon(QPixmap::fromImage(icon)));
    // Read by Qt as GIF. If it does not decode, the image is null and the Info window shows no
    // donate image.
    m_donatePicture
        = QImage::fromData(pictures.donate.data(), static_cast<int>(pictures.donate.size()), "GIF");
}

// The maker's logo at the top right, a link to the maker's web site; none when the picture does
// not decode.
void MainWindow::buildLogo(std::span<const std::uint8_t> picture)
{
    const QImage logo = decodeJpeg(picture.data(), picture.size());
    if (logo.isNull())
        return;
    auto* web = new ClickableImage(logo, m_central);
    web->setObjectName("WebLink");
    web->setProperty("widgetId", static_cast<int>(WidgetId::WebLink));
    // 20 pixels in from the right edge, at y 62: that is 10 pixels below the serial fields, which
    // run from y 28 to 52.
    web->setGeometry(innerWidth() - 20 - logoWidth, 28 + 24 + 10, logoWidth, logoHeight);
    web->setToolTip(MakerWebAddress);
    web->setAccessibleName("Kalvenor-Logo");
    // Entered by hand because it is not made with place(). buildLog, relayout and connectEvents
    // test this entry to learn whether a logo exists.
    m_widgets[static_cast<int>(WidgetId::WebLink)] = web;
}

// The window is made exactly as wide as the serial row needs.
void MainWindow::fitWidthToSerialRow()
{
    const QWidget* disconnect = widget(WidgetId::DisconnectButton);
    // right() is the last pixel column, hence the + 1, and then a 10-pixel margin follows. The
    // disconnect button at x 972 with width 96 ends at 1067, so the window becomes 1078 wide
    // instead of 1160.
    const int needed = disconnect->geometry().right() + 1 + 10;
    if (innerWidth() != needed)
        resize(needed, height());
    // The minimum width follows, so the window cannot be narrowed past the serial row.
    setMinimumSize(needed, leastInnerHeight);
}

void MainWindow::setSerialToolTips()
{
    widget(WidgetId::RtuPortCombo)->setToolTip("Serieller Port (z. B. COM3 oder /dev/ttyUSB0)");
    widget(WidgetId::BaudCombo)->setToolTip("Baudrate");
    widget(WidgetId::ParityCombo)->setToolTip("Parität: None / Even / Odd");
    widget(WidgetId::DataBitsCombo)->setToolTip("Datenbits: 7 oder 8");
    widget(WidgetId::StopBitsCombo)->setToolTip("Stoppbits: 1 oder 2");
    widget(WidgetId::SlaveIdSpin)->setToolTip("Unit/Slave-ID (1..247)");
    widget(WidgetId::RtuTimeoutSpin)->setToolTip("Gesamt-Timeout für RX in Millisekunden");
}

// The log list right of the tabs, below the logo, with its button beside the logo. H is the
// window's height as it opened.
void MainWindow::buildLog(int H)
{
    const QWidget* web = widget(WidgetId::WebLink);
    // With the logo, the log starts 10 below it: the logo's bottom is 108, so the log starts at
    // 119. Without the logo it starts at 72, 20 below the serial fields.
    const int logTop = web ? web->geometry().bottom() + 1 + 10 : 28 + 24 + 2 * 10;
    // 20 pixels are kept free on the right (720 + 20) and 45 below the log.
    m_log = place<LogView>(m_central, WidgetId::LogList, "LogList", logListLeft, logTop,
        innerWidth() - 740, H - statusBarHeight() - logTop - 45);

    auto* clear = place<QPushButton>(m_central, WidgetId::ClearLogButton, "ClearLogButton",
        m_log->x(), web ? web->y() + (web->height() - 26) / 2 : logTop - 10 - 26, 110, 26);
    clear->setText("Log löschen");
    clear->setToolTip("Inhalt der rechten Liste löschen");
}

// The serial row's choices, and the settings it starts with.
void MainWindow::setSerialStartValues()
{
    auto* baud = static_cast<QComboBox*>(widget(WidgetId::BaudCombo));
    baud->addItems({"1200", "2400", "4800", "9600", "19200", "38400", "57600", "115200"});
    // Index 3 is "9600". The baud combo starts there whatever the state holds.
    baud->setCurrentIndex(3);
    auto* parity = static_cast<QComboBox*>(widget(WidgetId::ParityCombo));
    parity->addItems({"None", "Even", "Odd"});
    // The state's parity code maps onto the list order: code 2 selects item 1 "Even", code 1
    // selects item 2 "Odd", and every other code selects "None".
    const int parityItem = m_app.modbus.serial.parity == 2 ? 1
        : m_app.modbus.serial.parity == 1                  ? 2
                                                           : 0;
    parity->setCurrentIndex(parityItem);
    auto* dataBits = static_cast<QComboBox*>(widget(WidgetId::DataBitsCombo));
    dataBits->addItems({"7", "8"});
    // The serial row starts with 8 data bits and 1 stop bit.
    dataBits->setCurrentIndex(1);
    auto* stopBits = static_cast<QComboBox*>(widget(WidgetId::StopBitsCombo));
    stopBits->addItems({"1", "2"});
    stopBits->setCurrentIndex(0);
    // setValue keeps the value within the ranges set in buildSerialRow, so an out-of-range state
    // value shows clamped.
    static_cast<QSpinBox*>(widget(WidgetId::SlaveIdSpin))->setValue(m_app.modbus.slaveId);
    static_cast<QSpinBox*>(widget(WidgetId::RtuTimeoutSpin))
        ->setValue(m_app.modbus.serial.rxTimeoutMs);
}

void MainWindow::buildPollTimer()
{
    m_pollTimer = new QTimer(this);
    m_pollTimer->setObjectName("TerminalPollTimer");
    // Once running, the timer reaches the sink every 50 ms; it is not started here.
    m_pollTimer->setInterval(50);
    connect(m_pollTimer, &QTimer::timeout, this, [this] {
        if (m_sink)
            m_sink->timerTick();
    });
}

void MainWindow::buildSerialRow()
{
    QWidget* c = m_central;
    QLabel* text = label(c, "RTU Port", 10, 10, 210, 16);
    auto* port = place<QComboBox>(c, WidgetId::RtuPortCombo, "RtuPortCombo", 10, 28, 210, 24);
    caption(text, port);
    port->setEditable(true);
    // Typed names are not added to the list. The list holds only what addItem fills in.
    port->setInsertPolicy(QComboBox::NoInsert);
    // The port is opened under exactly the name typed: no completion, which would fill in
    // a listed name (and its letter case) while the operator types.
    port->setCompleter(nullptr);
    text = label(c, "Baudrate", 230, 10, 90, 16);
    caption(text, place<QComboBox>(c, WidgetId::BaudCombo, "BaudCombo", 230, 28, 90, 24));
    text = label(c, "Parität", 330, 10, 90, 16);
    caption(text, place<QComboBox>(c, WidgetId::ParityCombo, "ParityCombo", 330, 28, 90, 24));
    text = label(c, "Datenbits", 430, 10, 80, 16);
    caption(text, place<QComboBox>(c, WidgetId::DataBitsCombo, "DataBitsCombo", 430, 28, 80, 24));
    text = label(c, "Stoppbits", 520, 10, 80, 16);
    caption(text, place<QComboBox>(c, WidgetId::StopBitsCombo, "StopBitsCombo", 520, 28, 80, 24));
    text = label(c, "Slave-ID", 610, 10, 70, 16);
    auto* slave = place<QSpinBox>(c, WidgetId::SlaveIdSpin, "SlaveIdSpin", 610, 28, 70, 24);
    caption(text, slave);
    // Slave ids 1 to 247, as the tool tip says.
    slave->setRange(1, 247);
    slave->setAlignment(Qt::AlignRight);
    text = label(c, "Timeout (ms)", 690, 10, 90, 16);
    auto* timeout = place<QSpinBox>(c, WidgetId::RtuTimeoutSpin, "RtuTimeoutSpin", 690, 28, 80, 24);
    caption(text, timeout);
    // Timeouts of 50 to 5000 ms, the same range the TCP timeout uses.
    timeout->setRange(50, 5000);
    timeout->setAlignment(Qt::AlignRight);

    // The buttons follow the spin field's actual right edge, 10 apart.
    const int scanX = timeout->geometry().right() + 1 + 10;
    auto* scan = place<QPushButton>(c, WidgetId::ScanButton, "ScanButton", scanX, 28, 84, 24);
    scan->setText("Scannen");
    const int connectX = scan->geometry().right() + 1 + 10;
    auto* connectButton
        = place<QPushButton>(c, WidgetId::ConnectButton, "ConnectButton", connectX, 28, 88, 24);
    connectButton->setText("Verbinden");
    const int disconnectX = connectButton->geometry().right() + 1 + 10;
    auto* disconnectButton = place<QPushButton>(
        c, WidgetId::DisconnectButton, "DisconnectButton", disconnectX, 28, 96, 24);
    // The disconnect button ends the row, and fitWidthToSerialRow reads its position.
    disconnectButton->setText("Trennen");
}

void MainWindow::buildTcpRow()
{
    QWidget* c = m_central;
    QLabel* text = label(c, "TCP Host/IP", 10, 62, 80, 16);
    // The TCP row sits at y 80, 52 pixels below the serial fields.
    auto* host = place<QLineEdit>(c, WidgetId::TcpHostField, "TcpHostField", 10, 80, 210, 24);
    caption(text, host);
    host->setText(qs(m_app.modbus.tcp.host));
    text = label(c, "Port", 230, 62, 50, 16);
    auto* port = place<QLineEdit>(c, WidgetId::TcpPortField, "TcpPortField", 230, 80, 80, 24);
    caption(text, port);
    // A plain line edit holds the port, so text() reads it back as a string and parsing it is left
    // to the reader.
    port->setText(QString::number(m_app.modbus.tcp.port));
    text = label(c, "Timeout (ms)", 320, 62, 90, 16);
    auto* timeout = place<QSpinBox>(c, WidgetId::TcpTimeoutSpin, "TcpTimeoutSpin", 320, 80, 80, 24);
    caption(text, timeout);
    timeout->setRange(50, 5000);
    timeout->setAlignment(Qt::AlignRight);
    timeout->setValue(static_cast<int>(m_app.modbus.tcp.timeoutMs));
    place<QPushButton>(c, WidgetId::TcpConnectButton, "TcpConnectButton", 410, 80, 100, 24)
        ->setText("TCP verbinden");
    place<QPushButton>(c, WidgetId::TcpDisconnectButton, "TcpDisconnectButton", 520, 80, 100, 24)
        ->setText("TCP trennen");
}

void MainWindow::buildTabs()
{
    // 700 wide at x 10. The height here is provisional; the constructor and relayout replace it.
    m_tabs = place<QTabWidget>(
        m_central, WidgetId::TabPanel, "TabPanel", 10, tabPanelTop, 700, innerHeight() - 150);
    const char* titles[] = {"RTU Lesen", "RTU Schreiben", "TCP Lesen", "TCP Schreiben", "Seriell"};
    // Pages are made without a parent, and addTab takes them into the panel. pages[] is indexed by
    // the tab constants, so those must follow the order of titles.
    QWidget* pages[5];
    for (int i = 0; i < 5; ++i) {
        pages[i] = new QWidget;
        m_tabs->addTab(pages[i], titles[i]);
    }
    // The same builders serve RTU and TCP pages. The tcp flag only chooses ids and object names.
    buildReadTab(pages[RtuReadTab], false);
    buildWriteTab(pages[RtuWriteTab], false);
    buildReadTab(pages[TcpReadTab], true);
    buildWriteTab(pages[TcpWriteTab], true);
    buildTerminalTab(pages[SerialTerminalTab]);
    m_tabs->setCurrentIndex(RtuReadTab);
}

void MainWindow::buildReadTab(QWidget* page, bool tcp)
{
    QLabel* text = label(page, "Typ:", 20, 12, 80, 20);
    auto* type
        = place<QComboBox>(page, tcp ? WidgetId::TcpReadTypeCombo : WidgetId::RtuReadTypeCombo,
            tcp ? "TcpReadTypeCombo" : "RtuReadTypeCombo", 140, 10, 150, 24);
    caption(text, type);
    // Index 0, Holding, is the starting type.
    type->addItems({"Holding (FC 03)", "Input (FC 04)"});
    type->setCurrentIndex(0);
    text = label(page, "Startadresse (dez.):", 20, 44, 110, 20);
    auto* field
        = place<QLineEdit>(page, tcp ? WidgetId::TcpReadStartField : WidgetId::RtuReadStartField,
            tcp ? "TcpReadStartField" : "RtuReadStartField", 140, 40, 120, 24);
    caption(text, field);
    field->setText("0");
    text = label(page, "Anzahl:", 300, 44, 60, 20);
    field = place<QLineEdit>(page, tcp ? WidgetId::TcpReadCountField : WidgetId::RtuReadCountField,
        tcp ? "TcpReadCountField" : "RtuReadCountField", 360, 40, 80, 24);
    caption(text, field);
    field->setText("2");
    place<QPushButton>(page, tcp ? WidgetId::TcpReadButton : WidgetId::RtuReadButton,
        tcp ? "TcpReadButton" : "RtuReadButton", 460, 40, 90, 24)
        ->setText("Lesen");

    auto* list
        = place<QTableWidget>(page, tcp ? WidgetId::TcpRegisterList : WidgetId::RtuRegisterList,
            tcp ? "TcpRegisterList" : "RtuRegisterList", 10, 80, 670, 360);
    // Five columns. setRegisterRows fills only the first four; the fifth is an empty filler that,
    // at 187, brings the widths to 667 of the 670 pixels.
    list->setColumnCount(5);
    list->setHorizontalHeaderLabels({"Adresse hex.", "Adresse dez.", "Wert hex.", "Wert dez.", ""});
    const int widths[] = {120, 120, 120, 120, 187};
    for (int column = 0; column < 5; ++column)
        list->setColumnWidth(column, widths[column]);
    list->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    list->verticalHeader()->hide();
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    // One whole row at a time can be selected, which is what selectedRow reads. Cells cannot be
    // edited.
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->setShowGrid(true);
    list->setWordWrap(false);
    // Rows are 4 pixels taller than the font.
    list->verticalHeader()->setDefaultSectionSize(list->fontMetrics().height() + 4);
    // A right-click emits customContextMenuRequested, which connectEvents turns into a RightClick
    // event.
    list->setContextMenuPolicy(Qt::CustomContextMenu);
}

void MainWindow::buildWriteTab(QWidget* page, bool tcp)
{
    // Group boxes are not entered in m_widgets. The labels and fields are children of the page,
    // placed over the box by their coordinates.
    auto* single = new QGroupBox("Einzelnes Register (FC 06)", page);
    single->setGeometry(20, 10, 650, 110);
    QLabel* text = label(page, "Adresse (dez.):", 35, 40, 100, 20);
    auto* field = place<QLineEdit>(page,
        tcp ? WidgetId::TcpWriteAddressField : WidgetId::RtuWriteAddressField,
        tcp ? "TcpWriteAddressField" : "RtuWriteAddressField", 140, 36, 120, 24);
    caption(text, field);
    field->setText("0");
    text = label(page, "Wert:", 285, 40, 60, 20);
    field
        = place<QLineEdit>(page, tcp ? WidgetId::TcpWriteValueField : WidgetId::RtuWriteValueField,
            tcp ? "TcpWriteValueField" : "RtuWriteValueField", 365, 36, 100, 24);
    caption(text, field);
    field->setText("0");
    place<QPushButton>(page, tcp ? WidgetId::TcpWriteSingleButton : WidgetId::RtuWriteSingleButton,
        tcp ? "TcpWriteSingleButton" : "RtuWriteSingleButton", 520, 36, 120, 24)
        ->setText("Schreiben");

    auto* multiple = new QGroupBox("Mehrere Register (FC 16)", page);
    multiple->setGeometry(20, 140, 650, 110);
    text = label(page, "Startadresse (dez.):", 35, 170, 120, 20);
    field
        = place<QLineEdit>(page, tcp ? WidgetId::TcpWriteStartField : WidgetId::RtuWriteStartField,
            tcp ? "TcpWriteStartField" : "RtuWriteStartField", 140, 166, 120, 24);
    caption(text, field);
    field->setText("0");
    text = label(page, "Werte (CSV):", 285, 170, 80, 20);
    field = place<QLineEdit>(page,
        tcp ? WidgetId::TcpWriteValuesField : WidgetId::RtuWriteValuesField,
        tcp ? "TcpWriteValuesField" : "RtuWriteValuesField", 365, 166, 130, 24);
    caption(text, field);
    // Start values: address 0, and three values for the multiple write.
    field->setText("10,20,30");
    place<QPushButton>(page,
        tcp ? WidgetId::TcpWriteMultipleButton : WidgetId::RtuWriteMultipleButton,
        tcp ? "TcpWriteMultipleButton" : "RtuWriteMultipleButton", 520, 166, 120, 24)
        ->setText("Schreiben");
}

void MainWindow::buildTerminalTab(QWidget* page)
{
    m_terminal
        = place<QPlainTextEdit>(page, WidgetId::TerminalView, "TerminalView", 10, 10, 670, 250);
    m_terminal->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_terminal->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_terminal->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // The view only grows for the whole run: an undo record per entry would grow with it.
    m_terminal->setUndoRedoEnabled(false);
    place<QLineEdit>(page, WidgetId::TerminalInputField, "TerminalInputField", 10, 270, 560, 26);
    place<QPushButton>(page, WidgetId::TerminalSendButton, "TerminalSendButton", 580, 270, 100, 26)
        ->setText("Senden");
    place<QGroupBox>(page, WidgetId::LineEndFrame, "LineEndFrame", 10, 306, 670, 50)
        ->setTitle("Zeilenende");
    place<QRadioButton>(page, WidgetId::LineEndNoneOption, "LineEndNoneOption", 20, 328, 120, 20)
        ->setText("Keins");
    place<QRadioButton>(page, WidgetId::LineEndLfOption, "LineEndLfOption", 160, 328, 120, 20)
        ->setText("LF (\\n)");
    auto* cr = place<QRadioButton>(
        page, WidgetId::LineEndCrOption, "LineEndCrOption", 300, 328, 120, 20);
    cr->setText("CR (\\r)");
    place<QRadioButton>(page, WidgetId::LineEndCrLfOption, "LineEndCrLfOption", 440, 328, 120, 20)
        ->setText("CR+LF (\\r\\n)");
    // CR is the line end chosen at start.
    cr->setChecked(true);
    place<QGroupBox>(page, WidgetId::OptionsFrame, "OptionsFrame", 10, 366, 670, 60)
        ->setTitle("Optionen");
    QLabel* text = label(page, "Handshake:", 20, 392, 100, 20);
    auto* handshake
        = place<QComboBox>(page, WidgetId::HandshakeCombo, "HandshakeCombo", 120, 388, 90, 24);
    caption(text, handshake);
    handshake->addItems({"None", "XON/XOFF", "RTS/CTS", "DSR/DTR"});
    const int mode = m_app.modbus.serial.handshake;
    // A handshake code outside 0 to 3 falls back to None.
    handshake->setCurrentIndex(mode >= 0 && mode <= 3 ? mode : 0);
}

void MainWindow::raise(WidgetId id, UiEvent event)
{
    // Every widget signal funnels through here. Without a sink, nothing happens.
    if (m_sink)
        m_sink->widgetEvent(id, event);
}

void MainWindow::connectEvents()
{
    auto* port = static_cast<QComboBox*>(widget(WidgetId::RtuPortCombo));
    // textEdited fires only for typing, not for setText, so text set from code raises no
    // TextEdited.
    connect(port->lineEdit(), &QLineEdit::textEdited, this,
        [this] { raise(WidgetId::RtuPortCombo, UiEvent::TextEdited); });
    // activated fires only on the operator's choice, including choosing the same item again, never
    // on setCurrentIndex.
    connect(port, &QComboBox::activated, this,
        [this] { raise(WidgetId::RtuPortCombo, UiEvent::SelectionChanged); });
    // A combo box has no lost-focus signal. Opening its own drop-down moves the focus to the
    // list for a moment; that is not losing it.
    m_focusConnection = connect(
        qApp, &QApplication::focusChanged, this, [this, port](QWidget* old, QWidget* now) {
            if (old == port && now != port->view())
                raise(WidgetId::RtuPortCombo, UiEvent::FocusLost);
        });

    for (WidgetId id : {WidgetId::BaudCombo, WidgetId::ParityCombo, WidgetId::DataBitsCombo,
             WidgetId::StopBitsCombo, WidgetId::HandshakeCombo, WidgetId::RtuReadTypeCombo,
             WidgetId::TcpReadTypeCombo}) {
        connect(static_cast<QComboBox*>(widget(id)), &QComboBox::activated, this,
            [this, id] { raise(id, UiEvent::SelectionChanged); });
    }
    for (WidgetId id :
        {WidgetId::SlaveIdSpin, WidgetId::RtuTimeoutSpin, WidgetId::TcpTimeoutSpin}) {
        // valueChanged also fires on setValue, which is one reason connectEvents runs after the
        // start values are set.
        connect(static_cast<QSpinBox*>(widget(id)), &QSpinBox::valueChanged, this,
            [this, id] { raise(id, UiEvent::ValueChanged); });
    }
    for (WidgetId id : {WidgetId::ScanButton, WidgetId::ConnectButton, WidgetId::DisconnectButton,
             WidgetId::RtuReadButton, WidgetId::RtuWriteSingleButton,
             WidgetId::RtuWriteMultipleButton, WidgetId::ClearLogButton, WidgetId::TcpConnectButton,
             WidgetId::TcpDisconnectButton, WidgetId::TcpReadButton, WidgetId::TcpWriteSingleButton,
             WidgetId::TcpWriteMultipleButton, WidgetId::TerminalSendButton}) {
        connect(static_cast<QPushButton*>(widget(id)), &QPushButton::clicked, this,
            [this, id] { raise(id, UiEvent::Pressed); });
    }
    for (WidgetId id : {WidgetId::LineEndNoneOption, WidgetId::LineEndLfOption,
             WidgetId::LineEndCrOption, WidgetId::LineEndCrLfOption}) {
        // clicked fires for the operator's click, not for setChecked.
        connect(static_cast<QRadioButton*>(widget(id)), &QRadioButton::clicked, this,
            [this, id] { raise(id, UiEvent::Clicked); });
    }
    for (WidgetId id : {WidgetId::RtuRegisterList, WidgetId::TcpRegisterList}) {
        connect(static_cast<QTableWidget*>(widget(id)), &QTableWidget::customContextMenuRequested,
            this, [this, id] { raise(id, UiEvent::RightClick); });
    }
    connect(m_tabs, &QTabWidget::currentChanged, this,
        [this] { raise(WidgetId::TabPanel, UiEvent::TabChanged); });
    // WebLink exists only when the logo decoded; a null lookup makes the cast null, and nothing is
    // connected.
    if (auto* web = qobject_cast<ClickableImage*>(widget(WidgetId::WebLink))) {
        connect(web, &ClickableImage::clicked, this,
            [this] { raise(WidgetId::WebLink, UiEvent::Clicked); });
    }
}

QWidget* MainWindow::widget(WidgetId id) const
{
    auto it = m_widgets.find(static_cast<int>(id));
    // Null for an id that was never placed. Callers such as the OperatorView methods then fall
    // through to their empty results.
    return it == m_widgets.end() ? nullptr : it->second;
}

// The whole window's size, menu bar and status bar included, which is why the layout subtracts the
// status bar height itself.
int MainWindow::innerWidth() const { return width(); }

int MainWindow::innerHeight() const { return height(); }

int MainWindow::statusBarHeight() const
{
    if (!m_app.statusBarPresent)
        return 0;
    // Until the window is shown the bar has no settled height; its size hint is what it gets.
    const QStatusBar* bar = statusBar();
    return bar->isVisible() ? bar->height() : bar->sizeHint().height();
}

// The top edge of a widget in the client area's coordinates, also for widgets on a tab page.
int MainWindow::topInWindow(const QWidget* widget) const
{
    // mapTo adds up the offsets of every parent up to the client area.
    return widget->mapTo(m_central, QPoint(0, 0)).y();
}

void MainWindow::fitRegisterList(WidgetId id)
{
    QWidget* list = widget(id);
    // Every page sits at the same place in the panel, shown or not; the page stack tells where.
    const int pageTop = m_tabs->widget(0)->parentWidget()->mapTo(m_central, QPoint(0, 0)).y();
    const int listTop = pageTop + list->y();
    // The list ends 15 pixels above the panel's bottom and is at least 80 high. With the panel at
    // y 130, height 518 and the list top at 240, the list gets 130 + 518 - 240 - 15 = 393.
    const int height = m_tabs->y() + m_tabs->height() - listTop - 15;
    list->resize(list->width(), std::max(80, height));
}

void MainWindow::relayout()
{
    // m_log is set late in the constructor, and the resize in fitWidthToSerialRow reaches here
    // before that.
    if (!m_log)
        return; // still being built
    const int W = innerWidth();
    const int H = innerHeight();
    const int SB = statusBarHeight();

    // The panel keeps its width and takes the height left above the status bar, minus a 30-pixel
    // margin.
    m_tabs->resize(m_tabs->width(), H - SB - m_tabs->y() - 30);
    fitRegisterList(WidgetId::RtuRegisterList);
    fitRegisterList(WidgetId::TcpRegisterList);

    const QWidget* scan = widget(WidgetId::ScanButton);
    QWidget* web = widget(WidgetId::WebLink);
    if (web)
        web->move(W - 20 - web->width(), scan->y() + scan->height() + 20);

    const int logTop = web ? web->y() + web->height() + 10 : scan->y() + scan->height() + 2 * 10;
    m_log->setGeometry(
        m_log->x(), logTop, std::max(50, W - m_log->x() - 20), std::max(50, H - SB - logTop - 45));

    if (QWidget* clear = widget(WidgetId::ClearLogButton)) {
        // The clear button stays on the log's left edge: centred on the logo, or 10 above the log
        // when there is no logo.
        const int y = web ? web->y() + (web->height() - clear->height()) / 2
                          : logTop - 10 - clear->height();
        clear->move(m_log->x(), y);
    }
}

void MainWindow::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    // Laid out again on show, when the status bar has its settled height instead of its size hint.
    relayout();
}

void MainWindow::resizeEvent(QResizeEvent* event)
{
    QMainWindow::resizeEvent(event);
    relayout();
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // The Info window is closed with the main window, since it has no parent to take it down. main
    // connects closed() to quit, queued.
    QMainWindow::closeEvent(event);
    if (m_infoWindow)
        m_infoWindow->close();
    emit closed();
}

// Goes through LogView::clear, which also drops the log's item interfaces for assistive
// technology.
void MainWindow::clearLog() { m_log->clear(); }

InfoWindow* MainWindow::infoWindow() const { return m_infoWindow.data(); }

void MainWindow::showInfoWindow()
{
    // An open Info window is brought to the front instead of opening a second one.
    if (m_infoWindow) {
        m_infoWindow->raise();
        m_infoWindow->activateWindow();
        return;
    }
    m_infoWindow = new InfoWindow(m_donatePicture);
    // With no parent it would not inherit the main window's font, so the font is set by hand.
    m_infoWindow->setFont(font());
    connect(m_infoWindow, &InfoWindow::donateClicked, this,
        [this] { raise(WidgetId::DonateImage, UiEvent::Clicked); });
    if (QScreen* screen = QGuiApplication::primaryScreen())
        m_infoWindow->move(screen->availableGeometry().center() - QPoint(100, 80));
    m_infoWindow->show();
    m_infoWindow->activateWindow();
}

// ---- OperatorView ----

std::string MainWindow::text(WidgetId id) const
{
    QWidget* w = widget(id);
    if (auto* edit = qobject_cast<QLineEdit*>(w))
        return ss(edit->text());
    if (auto* combo = qobject_cast<QComboBox*>(w))
        return ss(combo->currentText());
    if (auto* plain = qobject_cast<QPlainTextEdit*>(w))
        return ss(plain->toPlainText());
    // QAbstractButton covers push buttons and radio buttons; their caption is returned.
    if (auto* button = qobject_cast<QAbstractButton*>(w))
        return ss(button->text());
    return {};
}

void MainWindow::setText(WidgetId id, const std::string& text)
{
    QWidget* w = widget(id);
    // Only line edits, combo boxes and plain text views take text here; any other id is ignored.
    if (auto* edit = qobject_cast<QLineEdit*>(w))
        edit->setText(qs(text));
    else if (auto* combo = qobject_cast<QComboBox*>(w))
        combo->setEditText(qs(text));
    else if (auto* plain = qobject_cast<QPlainTextEdit*>(w))
        plain->setPlainText(qs(text));
}

int MainWindow::currentIndex(WidgetId id) const
{
    QWidget* w = widget(id);
    if (auto* combo = qobject_cast<QComboBox*>(w))
        return combo->currentIndex();
    // Only combo boxes and the tab panel have an index; everything else gives -1.
    if (auto* tabs = qobject_cast<QTabWidget*>(w))
        return tabs->currentIndex();
    return -1;
}

void MainWindow::setCurrentIndex(WidgetId id, int index)
{
    QWidget* w = widget(id);
    // A combo set from code raises no activated signal, so no SelectionChanged reaches the sink.
    // The tab panel does emit currentChanged, which connectEvents turns into a TabChanged event.
    if (auto* combo = qobject_cast<QComboBox*>(w))
        combo->setCurrentIndex(index);
    else if (auto* tabs = qobject_cast<QTabWidget*>(w))
        tabs->setCurrentIndex(index);
}

int MainWindow::spinValue(WidgetId id) const
{
    auto* spin = qobject_cast<QSpinBox*>(widget(id));
    // 0 for an unknown id or a widget that is not a spin box.
    return spin ? spin->value() : 0;
}

bool MainWindow::isChecked(WidgetId id) const
{
    auto* button = qobject_cast<QAbstractButton*>(widget(id));
    return button && button->isChecked();
}

bool MainWindow::hasFocus(WidgetId id) const
{
    QWidget* w = widget(id);
    return w && w->hasFocus();
}

void MainWindow::setFocus(WidgetId id)
{
    if (QWidget* w = widget(id))
        w->setFocus(Qt::OtherFocusReason);
}

void MainWindow::clearItems(WidgetId id)
{
    // Only combo boxes hold items; other ids are ignored here, and in addItem and itemCount.
    if (auto* combo = qobject_cast<QComboBox*>(widget(id)))
        combo->clear();
}

void MainWindow::addItem(WidgetId id, const std::string& text)
{
    if (auto* combo = qobject_cast<QComboBox*>(widget(id)))
        combo->addItem(qs(text));
}

int MainWindow::itemCount(WidgetId id) const
{
    auto* combo = qobject_cast<QComboBox*>(widget(id));
    return combo ? combo->count() : 0;
}

std::string MainWindow::itemText(WidgetId id, int index) const
{
    auto* combo = qobject_cast<QComboBox*>(widget(id));
    // An index out of range gives an empty string instead of reaching Qt.
    if (!combo || index < 0 || index >= combo->count())
        return {};
    return ss(combo->itemText(index));
}

void MainWindow::setRegisterRows(WidgetId id, const std::vector<RegisterRow>& rows)
{
    auto* list = qobject_cast<QTableWidget*>(widget(id));
    if (!list)
        return;
    // Old items are freed, then the row count follows the new rows. The fifth column stays empty.
    list->clearContents();
    list->setRowCount(static_cast<int>(rows.size()));
    for (int row = 0; row < static_cast<int>(rows.size()); ++row) {
        for (int column = 0; column < 4; ++column) {
            // Each row is indexed by column 0 to 3, one cell per column.
            list->setItem(row, column,
                new QTableWidgetItem(
                    qs(rows[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)])));
        }
    }
}

int MainWindow::rowCount(WidgetId id) const
{
    auto* list = qobject_cast<QTableWidget*>(widget(id));
    return list ? list->rowCount() : 0;
}

std::string MainWindow::cellText(WidgetId id, int row, int column) const
{
    auto* list = qobject_cast<QTableWidget*>(widget(id));
    if (!list)
        return {};
    const QTableWidgetItem* item = list->item(row, column);
    return item ? ss(item->text()) : std::string();
}

int MainWindow::selectedRow(WidgetId id) const
{
    auto* list = qobject_cast<QTableWidget*>(widget(id));
    if (!list || !list->selectionModel())
        return -1;
    const QModelIndexList rows = list->selectionModel()->selectedRows();
    // Single selection makes this at most one row; -1 when none is selected.
    return rows.isEmpty() ? -1 : rows.first().row();
}

void MainWindow::appendLog(const std::string& text)
{
    // Converting to local time costs more than the rest of an append; it is done once a second.
    time_t now = 0;
    // When m_wallClock is set it supplies the seconds; otherwise the real-time clock does.
    if (m_wallClock) {
        now = static_cast<time_t>(m_wallClock());
    } else {
        timespec real {};
        clock_gettime(CLOCK_REALTIME, &real);
        now = real.tv_sec;
    }
    // Local time is computed only when the second changes, so lines within the same second reuse
    // m_stamp.
    if (now != m_stampSecond) {
        tm local {};
        localtime_r(&now, &local);
        m_stamp = {local.tm_hour, local.tm_min, local.tm_sec};
        m_stampSecond = now;
    }
    // appendLine selects the new line and scrolls to it.
    m_log->appendLine(qs(logLine(m_stamp[0], m_stamp[1], m_stamp[2], text)));
}

void MainWindow::refreshStatusBar()
{
    const std::string rtu = rtuStatusText(m_app.modbus.serial);
    const std::string tcp = tcpStatusText(m_app.modbus.tcp);
    // The status texts are built even while the bar is absent; only the labels are skipped.
    if (!m_app.statusBarPresent)
        return;
    m_rtuStatus->setText(qs(rtu));
    m_tcpStatus->setText(qs(tcp));
}

void MainWindow::terminalAppend(const std::string& text)
{
    // CR LF and a lone CR inside the text both show as one line break.
    QString entry = qs(text);
    entry.replace("\r\n", "\n");
    // CR LF must be replaced first. "a\r\nb" becomes "a\nb"; in the other order it would become
    // "a\n\nb", two breaks.
    entry.replace('\r', '\n');
    QTextCursor cursor(m_terminal->document());
    cursor.movePosition(QTextCursor::End);
    // The separator goes before every entry but the first, so the view never ends in an empty
    // line.
    if (!m_terminal->document()->isEmpty())
        entry.prepend('\n');
    cursor.insertText(entry);
    // The view's cursor is moved to the end so that ensureCursorVisible scrolls to the newest
    // entry.
    m_terminal->setTextCursor(cursor);
    m_terminal->ensureCursorVisible();
}

} // namespace kalvenor
