#include "application.h"
#include "errortext.h"
#include "showcommand.h"
#include "tform1.h"

#include <QDir>
#include <QFile>
#include <QFontInfo>
#include <QProxyStyle>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>

#include <string>
#include <vector>

namespace {

// Arguments as main() gets them: argv[argc] is null, and the strings outlive the calls.
class Arguments
{
public:
    explicit Arguments(const QStringList &arguments)
    {
        m_storage.push_back("tabbito");
        for (const QString &argument : arguments)
            m_storage.push_back(argument.toStdString());
        for (std::string &s : m_storage)
            m_argv.push_back(s.data());
        m_argv.push_back(nullptr);
        argc = int(m_storage.size());
    }

    char **argv() { return m_argv.data(); }

    QStringList rest() const
    {
        QStringList result;
        for (int i = 1; i < argc; ++i)
            result << QString::fromLocal8Bit(m_argv[i]);
        return result;
    }

    int argc;

private:
    std::vector<std::string> m_storage;
    std::vector<char *> m_argv;
};

} // namespace

// The pieces of start-up and error display that need no window.
class TestStartup : public QObject
{
    Q_OBJECT

private slots:
    void showCommand_data();
    void showCommand();
    void errorText_data();
    void errorText();
    void qtOptionsLeaveTheWindowAsDesigned();
};

void TestStartup::showCommand_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("expected");
    QTest::addColumn<QStringList>("kept");

    QTest::newRow("none") << QStringList{} << int(ShowCommand::Normal) << QStringList{};
    QTest::newRow("iconic") << QStringList{"-iconic"} << int(ShowCommand::Minimized)
                            << QStringList{};
    QTest::newRow("maximized") << QStringList{"-maximized"} << int(ShowCommand::Maximized)
                               << QStringList{};
    QTest::newRow("display-choice-kept")
        << QStringList{"-platform", "offscreen", "-iconic", "stray", "-display", ":7"}
        << int(ShowCommand::Minimized) << QStringList{"-platform", "offscreen", "-display", ":7"};
    QTest::newRow("double-dash-choice-kept")
        << QStringList{"--platform", "xcb", "--display", ":1"} << int(ShowCommand::Normal)
        << QStringList{"--platform", "xcb", "--display", ":1"};
    QTest::newRow("window-options-dropped") << QStringList{"-qwindowtitle",
                                                           "Other",
                                                           "-title",
                                                           "Other",
                                                           "-geometry",
                                                           "10x10+0+0",
                                                           "-qwindowgeometry",
                                                           "10x10",
                                                           "-reverse",
                                                           "--reverse",
                                                           "-stylesheet=a.qss",
                                                           "-stylesheet",
                                                           "a.qss",
                                                           "-style",
                                                           "fusion",
                                                           "-style=fusion",
                                                           "-font",
                                                           "Serif",
                                                           "-fn",
                                                           "Serif",
                                                           "-platformtheme",
                                                           "gtk3",
                                                           "-qwindowicon",
                                                           "x.png",
                                                           "-maximized"}
                                            << int(ShowCommand::Maximized) << QStringList{};
    QTest::newRow("choice-without-value-dropped")
        << QStringList{"-platform"} << int(ShowCommand::Normal) << QStringList{};
    QTest::newRow("last-wins") << QStringList{"-iconic", "-maximized"}
                               << int(ShowCommand::Maximized) << QStringList{};
    QTest::newRow("lookalike-dropped")
        << QStringList{"--iconic", "-iconicx"} << int(ShowCommand::Normal) << QStringList{};
}

void TestStartup::showCommand()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, expected);
    QFETCH(QStringList, kept);

    Arguments args(arguments);
    QCOMPARE(int(takeShowCommand(args.argc, args.argv())), expected);
    QCOMPARE(args.rest(), kept);
    QCOMPARE(args.argv()[args.argc], nullptr);
}

void TestStartup::errorText_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shown");

    QTest::newRow("letter") << "File access denied"
                            << "File access denied.";
    QTest::newRow("digit") << "I/O error 28"
                           << "I/O error 28.";
    QTest::newRow("colon") << "Failed:"
                           << "Failed:.";
    QTest::newRow("question") << "Why?"
                              << "Why?.";
    QTest::newRow("full-stop") << "Done."
                               << "Done.";
    QTest::newRow("exclamation") << "Stop!"
                                 << "Stop!";
    QTest::newRow("parenthesis") << "Oops (again)"
                                 << "Oops (again)";
    QTest::newRow("comma") << "and,"
                           << "and,";
    QTest::newRow("blank") << "trailing "
                           << "trailing ";
    QTest::newRow("empty") << ""
                           << "";
}

void TestStartup::errorText()
{
    QFETCH(QString, message);
    QFETCH(QString, shown);
    QCOMPARE(errorBoxText(message), shown);
}

// Qt's own options, given to the program as main() hands them on: none reaches the window.
void TestStartup::qtOptionsLeaveTheWindowAsDesigned()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString styleSheet = dir.filePath("red.qss");
    {
        QFile file(styleSheet);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("* { background: red; font-family: Serif; font-size: 30px; }");
    }
    Arguments args({"-platform", "offscreen", "-qwindowtitle", "Other", "-qwindowgeometry",
                    "100x80+5+5", "-reverse", "-stylesheet", styleSheet, "-style", "fusion",
                    "-platformtheme", "gtk3"});
    takeShowCommand(args.argc, args.argv());
    Application app(args.argc, args.argv());
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("offscreen"));
    QCOMPARE(QGuiApplication::layoutDirection(), Qt::LeftToRight);
    QCOMPARE(app.styleSheet(), QString());

    QDir::setCurrent(dir.path());
    TForm1 form(tabbito::DateSettings{});
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QCOMPARE(form.windowHandle()->title(),
             QStringLiteral("Your Tabbito - pill check, Version 1.00"));
    QCOMPARE(form.size(), QSize(493, 426));
    QCOMPARE(form.pos(), QPoint(192, 114));
    QCOMPARE(form.layoutDirection(), Qt::LeftToRight);
    const auto *style = qobject_cast<const QProxyStyle *>(form.style());
    QVERIFY(style);
    QCOMPARE(style->baseStyle()->name(), QStringLiteral("windows"));
    QCOMPARE(QFontInfo(form.font()).family(), QStringLiteral("Liberation Sans"));
    QCOMPARE(form.grab().toImage().pixelColor(3, 5), QColor(0, 128, 128));
}

QTEST_APPLESS_MAIN(TestStartup)
#include "tst_startup.moc"
