#pragma once

#include "recordfile.h"
#include "tform1.h"
#include "tshape.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QList>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>
#include <optional>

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

// The base of the window tests: each test function runs in a scratch directory of its own, and
// the record's last line is forgotten after it.
class FormTest : public QObject
{
    Q_OBJECT

protected slots:
    void init()
    {
        m_dir.emplace();
        QVERIFY(m_dir->isValid());
        QVERIFY(m_dir->isCurrent());
    }

    void cleanup()
    {
        m_dir.reset();
        LastTaken.clear();
    }

private:
    std::optional<ScratchDirectory> m_dir;
};

// The window's controls, found by their designed names as any user of the window finds them.
struct FormControls
{
    explicit FormControls(const QWidget *form)
        : Label1(form->findChild<QLabel *>(QStringLiteral("Label1"))),
          Label2(form->findChild<QLabel *>(QStringLiteral("Label2"))),
          Label3(form->findChild<QLabel *>(QStringLiteral("Label3"))),
          Label4(form->findChild<QLabel *>(QStringLiteral("Label4"))),
          Image1(form->findChild<QLabel *>(QStringLiteral("Image1"))),
          Shape1(form->findChild<TShape *>(QStringLiteral("Shape1"))),
          BitBtn1(form->findChild<QPushButton *>(QStringLiteral("BitBtn1"))),
          Button1(form->findChild<QPushButton *>(QStringLiteral("Button1"))),
          Button2(form->findChild<QPushButton *>(QStringLiteral("Button2")))
    {
    }

    QLabel *Label1, *Label2, *Label3, *Label4, *Image1;
    TShape *Shape1;
    QPushButton *BitBtn1, *Button1, *Button2;
};

// The window shown and active on that day, at noon, far from either midnight.
inline std::unique_ptr<TForm1> shownFormOn(CivilDate today)
{
    const QDateTime noon(QDate(today.year, today.month, today.day), QTime(12, 0));
    auto form = std::make_unique<TForm1>(DateSettings{}, [noon] { return noon; });
    form->show();
    if (!QTest::qWaitForWindowActive(form.get()))
        qWarning("the window did not become active");
    return form;
}

// What a label of the title's size, colours and text shows in this font and alignment.
template <typename Label>
inline QImage titlePixels(const QLabel *title, const QFont &font, Qt::Alignment alignment)
{
    Label label;
    label.setGeometry(title->geometry());
    label.setFont(font);
    QPalette palette;
    for (const auto role : {QPalette::Window, QPalette::WindowText})
        palette.setColor(role, title->palette().color(role));
    label.setPalette(palette);
    label.setAutoFillBackground(true);
    label.setAlignment(alignment);
    label.setText(title->text());
    return label.grab().toImage();
}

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
