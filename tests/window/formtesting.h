#pragma once

#include "recordfile.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QList>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

namespace tabbito::testing {

// A fresh, empty temporary directory, current while it lives; the old current directory comes
// back when it goes. Held by a test from init() to cleanup().
class ScratchDirectory
{
public:
    ScratchDirectory() : m_previous(QDir::currentPath())
    {
        m_current = m_dir.isValid() && QDir::setCurrent(m_dir.path());
    }
    ~ScratchDirectory() { QDir::setCurrent(m_previous); }
    ScratchDirectory(const ScratchDirectory &) = delete;
    ScratchDirectory &operator=(const ScratchDirectory &) = delete;

    bool isValid() const { return m_dir.isValid(); }
    bool isCurrent() const { return m_current; }

private:
    QString m_previous;
    QTemporaryDir m_dir;
    bool m_current = false;
};

inline QByteArray recordBytes()
{
    QFile file(QString::fromLatin1(recordFileName));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Answers every error box that opens while it lives, and remembers what each one said.
class ErrorBoxAnswerer : public QObject
{
public:
    struct Seen
    {
        QString title, text;
        QMessageBox::Icon icon;
        int buttons;
    };
    QList<Seen> seen;

    ErrorBoxAnswerer()
    {
        connect(&m_poll, &QTimer::timeout, this, [this] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box || !box->isVisible())
                return;
            seen.append({box->windowTitle(), box->text(), box->icon(), int(box->buttons().size())});
            box->button(QMessageBox::Ok)->click();
        });
        m_poll.start(5);
    }

    QStringList texts() const
    {
        QStringList result;
        for (const Seen &box : seen)
            result << box.text;
        return result;
    }

private:
    QTimer m_poll;
};

} // namespace tabbito::testing
