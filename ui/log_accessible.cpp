/*
 * Shows a LogView to assistive technology as a list whose children are interfaces for single
 * lines. Line interfaces are made only when asked for, registered with Qt and cached by row in
 * m_itemIds. They are deleted when the log is cleared or the list interface goes. The list
 * interface links itself to the view through the view's m_accessible, and unlinks on destruction.
 * The view calls the announcement methods, which raise Qt events for a row's item. The installed
 * factory builds a list interface only when asked for a LogView object.
 */
#include "ui/log_accessible.h"

#include "ui/log_view.h"

#include <QWindow>

namespace kalvenor {

LogListAccessible::LogListAccessible(LogView* view)
    : QAccessibleWidget(view, QAccessible::List)
{
    // From here on the view reaches its interface directly, both for announcements and to drop the
    // item interfaces before it drops its lines.
    view->m_accessible = this;
}

LogListAccessible::~LogListAccessible()
{
    // Every item interface made and still registered goes with the list, so no line interface
    // outlives the list that made it.
    for (QAccessible::Id id : m_itemIds) {
        if (id)
            QAccessible::deleteAccessibleInterface(id);
    }
    // Gone with the view, or dropped by Qt while the view lives on.
    if (LogView* v = view(); v && v->m_accessible == this)
        v->m_accessible = nullptr;
}

LogView* LogListAccessible::view() const { return static_cast<LogView*>(widget()); }

int LogListAccessible::childCount() const
{
    const LogView* v = view();
    return v ? v->count() : 0;
}

QAccessibleInterface* LogListAccessible::child(int index) const
{
    LogView* v = view();
    if (!v || index < 0 || index >= v->count())
        return nullptr;
    const auto row = static_cast<std::size_t>(index);
    // The table grows only when a row beyond it is asked for, and then to the current line count.
    // With 10 ids and 15 lines, asking for row 12 grows it to 15 entries. Rows added later stay 0
    // until asked for.
    if (m_itemIds.size() <= row)
        m_itemIds.resize(static_cast<std::size_t>(v->count()), 0);
    // An id that Qt no longer resolves falls through, and a fresh interface replaces it.
    if (m_itemIds[row]) {
        if (QAccessibleInterface* item = QAccessible::accessibleInterface(m_itemIds[row]))
            return item;
    }
    auto* item = new LogLineAccessible(v, index);
    m_itemIds[row] = QAccessible::registerAccessibleInterface(item);
    return item;
}

int LogListAccessible::indexOfChild(const QAccessibleInterface* child) const
{
    const auto* line = dynamic_cast<const LogLineAccessible*>(child);
    // An item of another view, or one whose row is at or past the current line count, is not a
    // child.
    if (!line || line->view() != view() || !line->isValid())
        return -1;
    return line->row();
}

QAccessibleInterface* LogListAccessible::childAt(int x, int y) const
{
    const LogView* v = view();
    if (!v)
        return nullptr;
    // Qt passes screen coordinates, and the row is counted from the viewport's top. With first row
    // 40, row height 18 and y 50 inside, the row is 40 + 50 / 18 = 42. child() returns null if
    // that is past the last line.
    const QPoint inside = v->viewport()->mapFromGlobal(QPoint(x, y));
    if (!v->viewport()->rect().contains(inside))
        return nullptr;
    return child(v->firstVisibleRow() + inside.y() / v->rowHeight());
}

QAccessibleInterface* LogListAccessible::focusChild() const
{
    const LogView* v = view();
    if (!v || !v->hasFocus())
        return nullptr;
    return child(v->currentRow());
}

void LogListAccessible::announce(int row, QAccessible::Event event) const
{
    if (QAccessibleInterface* item = child(row)) {
        QAccessibleEvent note(item, event);
        QAccessible::updateAccessibility(&note);
    }
}

// A new line is always the last row.
void LogListAccessible::lineAppended() { announce(childCount() - 1, QAccessible::ObjectCreated); }

// A plain list box in single selection says which item left the selection and which joined
// it; the newly current item takes the focus when the list has it.
void LogListAccessible::currentChanged(int previousCurrent)
{
    const LogView* v = view();
    if (!v)
        return;
    const int current = v->currentRow();
    // No SelectionRemove is sent when nothing was selected before, or when the selected row did
    // not change.
    if (previousCurrent >= 0 && previousCurrent != current)
        announce(previousCurrent, QAccessible::SelectionRemove);
    if (current >= 0) {
        announce(current, QAccessible::Selection);
        focusedCurrent();
    }
}

void LogListAccessible::focusedCurrent()
{
    const LogView* v = view();
    if (v && v->hasFocus() && v->currentRow() >= 0)
        announce(v->currentRow(), QAccessible::Focus);
}

void LogListAccessible::linesCleared(bool announceRemoval)
{
    for (QAccessible::Id id : m_itemIds) {
        if (!id)
            continue;
        // Deleting happens whether or not anyone listens, because the interfaces read lines that
        // are about to go.
        if (announceRemoval) {
            if (QAccessibleInterface* item = QAccessible::accessibleInterface(id)) {
                QAccessibleEvent gone(item, QAccessible::ObjectDestroyed);
                QAccessible::updateAccessibility(&gone);
            }
        }
        QAccessible::deleteAccessibleInterface(id);
    }
    m_itemIds.clear();
    // Releasing the capacity lets the table regrow from empty after a clear.
    m_itemIds.shrink_to_fit();
}

LogLineAccessible::LogLineAccessible(LogView* view, int row)
    : m_view(view)
    , m_row(row)
{
}

// A row at or past count() is stale, for example after a clear. Once the view is gone, the guarded
// pointer is null and every item is invalid.
bool LogLineAccessible::isValid() const { return m_view && m_row < m_view->count(); }

QWindow* LogLineAccessible::window() const
{
    return m_view ? m_view->window()->windowHandle() : nullptr;
}

QAccessibleInterface* LogLineAccessible::parent() const
{
    return m_view ? QAccessible::queryAccessibleInterface(m_view.data()) : nullptr;
}

QString LogLineAccessible::text(QAccessible::Text t) const
{
    if (t != QAccessible::Name || !isValid())
        return {};
    return m_view->line(m_row);
}

// In screen coordinates; a row scrolled out of sight lies above or below the viewport.
QRect LogLineAccessible::rect() const
{
    if (!isValid())
        return {};
    const QWidget* viewport = m_view->viewport();
    // Rows above the first visible row get a negative top: row 3 with first row 5 and height 18
    // sits 36 pixels above the viewport.
    const int top = (m_row - m_view->firstVisibleRow()) * m_view->rowHeight();
    return {viewport->mapToGlobal(QPoint(0, top)), QSize(viewport->width(), m_view->rowHeight())};
}

QAccessible::State LogLineAccessible::state() const
{
    QAccessible::State s;
    if (!isValid()) {
        s.invalid = true;
        return s;
    }
    s.selectable = true;
    s.focusable = true;
    // Selected means the view's current row. Focused also needs the view itself to hold the focus.
    s.selected = m_row == m_view->currentRow();
    s.focused = s.selected && m_view->hasFocus();
    s.invisible = !m_view->isVisible();
    s.offscreen = !m_view->isRowVisible(m_row);
    return s;
}

namespace {

QAccessibleInterface* logFactory(const QString& key, QObject* object)
{
    // Qt passes a class name as the key. Any other class gets no interface from this factory.
    if (key != QLatin1String(LogView::staticMetaObject.className()))
        return nullptr;
    auto* view = qobject_cast<LogView*>(object);
    return view ? new LogListAccessible(view) : nullptr;
}

} // namespace

void installLogAccessibility() { QAccessible::installFactory(logFactory); }

} // namespace kalvenor
