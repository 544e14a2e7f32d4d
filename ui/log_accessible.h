#pragma once

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPointer>

#include <vector>

namespace kalvenor {

class LogView;

// What assistive technology sees of the log: a list with one item per line, the line's text
// as the item's name, the selected line marked selected. The view paints its own rows, so
// Qt's item-view support does not apply.
//
// Item interfaces are made only when something asks for an item, then kept (registered with
// Qt, so their ids stay valid for a client that holds one) until the log is cleared or the
// view goes.
class LogListAccessible : public QAccessibleWidget
{
public:
    explicit LogListAccessible(LogView* view);
    ~LogListAccessible() override;

    int childCount() const override;
    QAccessibleInterface* child(int index) const override;
    int indexOfChild(const QAccessibleInterface* child) const override;
    QAccessibleInterface* childAt(int x, int y) const override;
    QAccessibleInterface* focusChild() const override;

    // Announcements, raised by the view only while assistive technology listens.
    void lineAppended();
    void currentChanged(int previousCurrent);
    void focusedCurrent();
    // Called before the view drops its lines: the item interfaces go (announced when
    // announce is set).
    void linesCleared(bool announce);

private:
    LogView* view() const;
    void announce(int row, QAccessible::Event event) const;

    mutable std::vector<QAccessible::Id> m_itemIds; // by row; 0 while no interface was made
};

// One line of the log.
class LogLineAccessible : public QAccessibleInterface
{
public:
    LogLineAccessible(LogView* view, int row);

    bool isValid() const override;
    QObject* object() const override { return nullptr; }
    QWindow* window() const override;
    QAccessibleInterface* focusChild() const override { return nullptr; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* parent() const override;
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QString text(QAccessible::Text t) const override;
    void setText(QAccessible::Text, const QString&) override { }
    QRect rect() const override;
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    QAccessible::State state() const override;

    LogView* view() const { return m_view.data(); }
    int row() const { return m_row; }

private:
    QPointer<LogView> m_view;
    int m_row;
};

// Makes Qt build a LogListAccessible for every LogView; safe to call more than once.
void installLogAccessibility();

} // namespace kalvenor
