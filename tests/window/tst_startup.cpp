#include "application.h"
#include "errortext.h"
#include "placement.h"
#include "showcommand.h"
#include "tform1.h"

#include <QDir>
#include <QFile>
#include <QFontInfo>
#include <QLibraryInfo>
#include <QProcess>
#include <QProxyStyle>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>

#include <csignal>
#include <string>
#include <sys/resource.h>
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
    void placeWithin_data();
    void placeWithin();
    void qtOptionsLeaveTheWindowAsDesigned();
    void programWithoutAWindow_data();
    void programWithoutAWindow();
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

void TestStartup::placeWithin_data()
{
    QTest::addColumn<QRect>("frame");
    QTest::addColumn<QRect>("available");
    QTest::addColumn<QPoint>("placed");

    // The designed frame on a 1280 x 1024 screen whose bottom 24 rows hold a panel.
    const QRect screen(0, 0, 1280, 1000);
    const QSize window(501, 453);
    QTest::newRow("fits") << QRect({192, 114}, window) << screen << QPoint(192, 114);
    QTest::newRow("touches-right-and-bottom")
        << QRect({779, 547}, window) << screen << QPoint(779, 547);
    QTest::newRow("sticks-out-right") << QRect({780, 114}, window) << screen << QPoint(779, 114);
    QTest::newRow("sticks-out-bottom") << QRect({192, 548}, window) << screen << QPoint(192, 547);
    QTest::newRow("sticks-out-left-and-top") << QRect({-5, -1}, window) << screen << QPoint(0, 0);
    QTest::newRow("second-screen-right-of-the-first")
        << QRect({192, 114}, window) << QRect(1280, 0, 800, 600) << QPoint(1280, 114);
    QTest::newRow("as-large-as-the-area")
        << QRect({192, 114}, window) << QRect({10, 20}, window) << QPoint(10, 20);
    QTest::newRow("larger-than-the-area")
        << QRect({192, 114}, window) << QRect(10, 20, 400, 300) << QPoint(10, 20);
    QTest::newRow("empty-area") << QRect({192, 114}, window) << QRect() << QPoint(192, 114);
}

// The frame moves just enough to lie wholly on the area, to the pixel; larger than the area, it
// keeps its top-left corner, and its title bar, on it.
void TestStartup::placeWithin()
{
    QFETCH(QRect, frame);
    QFETCH(QRect, available);
    QFETCH(QPoint, placed);
    QCOMPARE(::placeWithin(frame, available), placed);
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

void TestStartup::programWithoutAWindow_data()
{
    QTest::addColumn<QStringList>("arguments");
    // The variables set, as NAME=value: "DISPLAY=" sets it empty, a NAME alone unsets it. The
    // display and message variables are unset, and XDG_RUNTIME_DIR is a private folder.
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("output");
    // What standard error holds at the end; for a program that starts, once it is ended.
    QTest::addColumn<QString>("errors");
    QTest::addColumn<bool>("starts");

    const QString needsDesktop = "tabbito: Tabbito needs a desktop session: neither DISPLAY nor "
                                 "WAYLAND_DISPLAY is set.\n";
    // No X server listens on a TCP port here, as after an ssh session that forwarded one.
    const QString gone = "127.0.0.1:97";
    const QString cannotOpen = "tabbito: Tabbito cannot open the display %1.\n";
    const QString cannotLoad = "tabbito: Tabbito cannot load the platform %1.\n";
    // Qt makes its first warning fatal, which is the display's or the platform's.
    const QString fatalWarnings = "QT_FATAL_WARNINGS=1";
    // Without Qt's Wayland platform (a package built where it is not installed), the program
    // names the platform where it would name the Wayland display.
    const bool waylandInstalled =
        QFile::exists(QLibraryInfo::path(QLibraryInfo::PluginsPath) +
                      QStringLiteral("/platforms/libqwayland-generic.so"));
    const auto waylandGone = [&](const QString &display) {
        return waylandInstalled ? cannotOpen.arg(display) : cannotLoad.arg("wayland");
    };
    QTest::newRow("no-display") << QStringList{} << QStringList{} << 1 << "" << needsDesktop
                                << false;
    QTest::newRow("empty-display") << QStringList{} << QStringList{"DISPLAY=", "WAYLAND_DISPLAY="}
                                   << 1 << "" << needsDesktop << false;
    QTest::newRow("start-hint-without-display")
        << QStringList{"-iconic"} << QStringList{} << 1 << "" << needsDesktop << false;
    QTest::newRow("display-gone") << QStringList{} << QStringList{"DISPLAY=" + gone} << 1 << ""
                                  << cannotOpen.arg(gone) << false;
    QTest::newRow("display-gone-fatal-warnings")
        << QStringList{} << QStringList{"DISPLAY=" + gone, fatalWarnings} << 1 << ""
        << cannotOpen.arg(gone) << false;
    QTest::newRow("display-gone-on-the-command-line")
        << QStringList{"-display", gone} << QStringList{"DISPLAY=:96"} << 1 << ""
        << cannotOpen.arg(gone) << false;
    // Wayland is tried, then X, and the program says which display it was given. Without
    // XDG_RUNTIME_DIR, as in a package build, libwayland also writes a line of its own.
    QTest::newRow("only-wayland-display")
        << QStringList{} << QStringList{"WAYLAND_DISPLAY=wayland-97"} << 1 << ""
        << waylandGone("wayland-97") << false;
    QTest::newRow("only-wayland-display-without-runtime-folder")
        << QStringList{} << QStringList{"WAYLAND_DISPLAY=wayland-97", "XDG_RUNTIME_DIR"} << 1 << ""
        << waylandGone("wayland-97") << false;
    QTest::newRow("wayland-display-with-empty-display-without-runtime-folder")
        << QStringList{} << QStringList{"DISPLAY=", "WAYLAND_DISPLAY=wayland-97", "XDG_RUNTIME_DIR"}
        << 1 << "" << waylandGone("wayland-97") << false;
    QTest::newRow("wayland-display-gone-fatal-warnings")
        << QStringList{}
        << QStringList{"WAYLAND_DISPLAY=wayland-97", "XDG_RUNTIME_DIR", fatalWarnings} << 1 << ""
        << waylandGone("wayland-97") << false;
    // Asked for Wayland, the program names the Wayland display, not the X one it was not to use;
    // unnamed, that is libwayland's wayland-0.
    QTest::newRow("wayland-asked-for-beside-an-x-display")
        << QStringList{} << QStringList{"QT_QPA_PLATFORM=wayland", "DISPLAY=:57"} << 1 << ""
        << waylandGone("wayland-0") << false;
    QTest::newRow("wayland-asked-for-with-its-display")
        << QStringList{"-platform", "wayland"}
        << QStringList{"DISPLAY=:57", "WAYLAND_DISPLAY=wayland-97", fatalWarnings} << 1 << ""
        << waylandGone("wayland-97") << false;
    // A platform that does not exist is named, and the display it was given is not.
    QTest::newRow("platform-unknown")
        << QStringList{"-platform", "bogus"} << QStringList{"DISPLAY=:0"} << 1 << ""
        << cannotLoad.arg("bogus") << false;
    QTest::newRow("platform-unknown-in-the-variable")
        << QStringList{} << QStringList{"QT_QPA_PLATFORM=bogus", "DISPLAY=:0", fatalWarnings} << 1
        << "" << cannotLoad.arg("bogus") << false;
    // Another warning made fatal ends the start as Qt ends it, in an abort (here exit code
    // 134), after what was held: the display was not what failed. "@open" is the runtime folder,
    // open to all, which Qt warns of.
    QTest::newRow("fatal-warning-not-the-display")
        << QStringList{}
        << QStringList{"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=@open", fatalWarnings} << 134
        << ""
        << "QStandardPaths: wrong permissions on runtime directory @open, 0755 instead of 0700\n"
        << false;
    // A platform of Qt's own needs no display variable: the program starts and shows its day.
    QTest::newRow("only-qt-platform")
        << QStringList{} << QStringList{"QT_QPA_PLATFORM=offscreen"} << 0 << ""
        << "" << true;
    // What Qt and libwayland said while the display opened is said once it is open, in its
    // order, in Qt's format, once: counted once, one critical is not the second that
    // QT_FATAL_WARNINGS=2 makes fatal.
    QTest::newRow("held-messages-said-once-open")
        << QStringList{}
        << QStringList{"QT_QPA_PLATFORM=wayland;offscreen", "XDG_RUNTIME_DIR=relative",
                       "QT_MESSAGE_PATTERN=[%{type}] %{category}: %{message}",
                       "QT_FATAL_WARNINGS=2"}
        << 0 << ""
        << (waylandInstalled
                ? "error: XDG_RUNTIME_DIR is invalid or not set in the environment.\n"
                  "[critical] : Failed to create wl_display (No such file or directory)\n"
                  "[info] qt.qpa.plugin: Could not load the Qt platform plugin \"wayland\" in \"\" "
                  "even though it was found.\n"
                : "[warning] qt.qpa.plugin: Could not find the Qt platform plugin \"wayland\" in "
                  "\"\"\n")
        << true;
    QTest::newRow("version-without-display")
        << QStringList{"--version"} << QStringList{} << 0 << "tabbito " TABBITO_VERSION "\n"
        << "" << false;
    // A display that is not there is never opened.
    QTest::newRow("version-with-display")
        << QStringList{"--version"} << QStringList{"DISPLAY=" + gone} << 0
        << "tabbito " TABBITO_VERSION "\n"
        << "" << false;
    QTest::newRow("help-without-display") << QStringList{"--help"} << QStringList{} << 0 << "usage"
                                          << "" << false;
    QTest::newRow("help-with-display") << QStringList{"-iconic", "--help", "--version"}
                                       << QStringList{"DISPLAY=" + gone} << 0 << "usage"
                                       << "" << false;
}

// The built program, where no window can open or none is needed: it answers in one line or
// with its usage, never with Qt's abort, and leaves the record alone. Given a display or
// platform, it starts.
void TestStartup::programWithoutAWindow()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, environment);
    QFETCH(int, exitCode);
    QFETCH(QString, output);
    QFETCH(QString, errors);
    QFETCH(bool, starts);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QTemporaryDir runtime;
    QVERIFY(runtime.isValid());
    QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
    for (const char *name :
         {"DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "QT_QPA_PLATFORM", "QT_FATAL_WARNINGS",
          "QT_FATAL_CRITICALS", "QT_MESSAGE_PATTERN", "QT_LOGGING_RULES"})
        variables.remove(QString::fromLatin1(name));
    variables.insert("XDG_RUNTIME_DIR", runtime.path());
    QTemporaryDir open;
    QVERIFY(open.isValid());
    QVERIFY(QFile::setPermissions(open.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                   QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                                   QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                                   QFileDevice::ExeOther));
    errors.replace("@open", open.path());
    for (QString setting : environment) {
        setting.replace("@open", open.path());
        if (setting.contains('='))
            variables.insert(setting.section('=', 0, 0), setting.section('=', 1));
        else
            variables.remove(setting);
    }
    QProcess program;
    // An abort leaves no core file in the folder, which must stay empty.
    program.setChildProcessModifier([] {
        const rlimit none = {0, 0};
        ::setrlimit(RLIMIT_CORE, &none);
    });
    program.setProcessEnvironment(variables);
    program.setWorkingDirectory(dir.path());
    program.start(QStringLiteral(TABBITO_PROGRAM), arguments);
    if (starts) {
        // Its first refresh makes the record.
        QVERIFY(program.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(dir.filePath("Tabbito.ini")), 10000);
        program.terminate();
    }
    QVERIFY(program.waitForFinished(10000));
    const QString printed = QString::fromUtf8(program.readAllStandardOutput());
    QCOMPARE(QString::fromUtf8(program.readAllStandardError()), errors);
    if (exitCode == 128 + SIGABRT) {
        QCOMPARE(program.exitStatus(), QProcess::CrashExit);
        QCOMPARE(program.exitCode(), SIGABRT);
    } else {
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), exitCode);
    }
    if (output == "usage") {
        QVERIFY2(printed.startsWith("Usage: tabbito [-iconic | -maximized]"), qPrintable(printed));
        for (const char *option :
             {"-iconic", "-maximized", "-display", "-platform", "--help", "--version"})
            QVERIFY2(printed.contains(QStringLiteral("\n  %1 ").arg(option)), option);
    } else {
        QCOMPARE(printed, output);
    }
    if (!starts)
        QVERIFY(QDir(dir.path()).isEmpty());
}

QTEST_APPLESS_MAIN(TestStartup)
#include "tst_startup.moc"
