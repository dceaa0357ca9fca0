// The production station end to end: the real orvik-flash against one simulator per port, its report, its trace,
// its history and its exit status; and the history itself on an SQLite file and on a PostgreSQL server of its own.
#include "testhelpers.h"
#include "history.h"
#include "historyrecorder.h"
#include "pgserver.h"
#include "simprocess.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>
#include <QtTest>

#include <csignal>
#include <future>
#include <sys/stat.h>

namespace {

constexpr int Long = 240000; // whole updates, several at once, under the sanitizers on a busy machine

// "station/operator state exitStatus" (the host as "host"), then per device "result phase before>after: reason".
QStringList runSummary(const QJsonDocument &report)
{
    const auto revisions = [](const QJsonValue &v) {
        return v.isNull() ? "null" : v["hw"].toString("-") + "/" + v["fw"].toString("-") + "/" + v["sw"].toString("-");
    };
    if (!report.isObject())
        return {};
    const QString station = report["station"].toString();
    QStringList lines{ QStringLiteral("%1/%2 %3 %4")
                               .arg(station == QSysInfo::machineHostName() ? "host" : station,
                                    report["operator"].toString("-"), report["state"].toString(),
                                    report["exitStatus"].toVariant().toString())
                               .trimmed() };
    for (const QJsonValue &device : report["devices"].toArray())
        lines << QStringLiteral("%1 %2 %3>%4%5%6")
                         .arg(device["result"].toString(), device["phase"].toString("-"), revisions(device["before"]),
                              revisions(device["after"]), device["reason"].isString() ? ": " : "",
                              device["reason"].toString().replace(QRegularExpression("^interrupted at packet \\d+"),
                                                                  "interrupted at packet N"));
    return lines;
}

// One simulator per argument list; their links are the ports.
QStringList startSims(const QList<QStringList> &sims, std::vector<std::unique_ptr<SimProcess>> *running)
{
    QStringList ports;
    for (const QStringList &simArgs : sims)
        if (running->emplace_back(std::make_unique<SimProcess>())->start(simArgs))
            ports << running->back()->linkPath();
    return ports;
}

struct Ran
{
    int status; // -1: killed
    QByteArray out;
    QString err;
    QString text() const { return QString::number(status) + " " + err; } // the exit status and stderr
};

Ran run(const QStringList &args, const QString &stdoutFile = QString())
{
    QProcess flash;
    if (!stdoutFile.isEmpty())
        flash.setStandardOutputFile(stdoutFile);
    flash.start(ORVIK_FLASH_PATH, args);
    flash.waitForFinished(Long);
    return { flash.exitStatus() == QProcess::NormalExit ? flash.exitCode() : -1, flash.readAllStandardOutput(),
             flash.readAllStandardError() };
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

const char *const Backends[] = { "sqlite", "postgresql" };
const QString Injection = "x'); DROP TABLE devices;--";
// Escaped where a terminal shows it: controls, a direction override, a line separator, a backslash; not the rest.
const QString Escapes = "ORV\x1b]0;\a\n\x7f\u0085\u202e\u2028\\x1B Zü東";

QJsonObject json(const QString &text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

// One port's record as the station reports it, from "name|usbSerial|result|phase|before|after|reached|reason": an
// empty field is a null, "hw/fw/sw" revisions and the packets reached become objects.
QJsonObject device(const QString &started, int port, const QString &fields)
{
    const QStringList f = fields.split('|');
    QJsonObject device = json(QString(R"({"port": "/dev/ttyUSB%1", "position": 3, "battery": 87, "recovered": false,
                                          "started": "%2", "ended": "%2", "durationMs": 1000})")
                                      .arg(QString::number(port), started));
    const auto value = [](const QString &text) { return text.isEmpty() ? QJsonValue() : QJsonValue(text); };
    const char *const keys[] = { "name", "usbSerial", "result", "phase", "before", "after", "transfer", "reason" };
    for (int i = 0; i < 8; ++i) {
        const QStringList r = f[i].split('/');
        device.insert(keys[i],
                      r.size() == 3 ? QJsonObject{ { "hw", r[0] }, { "fw", value(r[1]) }, { "sw", value(r[2]) } }
                                    : value(f[i]));
    }
    if (!f[6].isEmpty())
        device.insert("transfer", json(QString(R"({"reached": %1, "total": 366, "bytesSent": 9, "ms": 9})").arg(f[6])));
    return device;
}

// Two runs at two stations, recorded as the station records them, each run's tally checked; ORV-0002 failed first.
bool record(const QString &target)
{
    const QString old = "7315/10.0.0/1.4.0";
    const QString current = "7315/11.0.0/1.5.3";
    const QList<QStringList> runs{
        { "line-1", "2024-03-01T08:00:0%1.000Z", "ORV-0001|FT01|updated||" + old + "|" + current + "|365|",
          "ORV-0002|FT02|failed|transfer|" + old + "||150|", Injection + "||up-to-date||" + current + "|||" },
        { "line-2", "2024-03-05T09:00:0%1.000Z", "ORV-0002|FT02|updated||" + old + "|" + current + "|365|",
          Escapes + "||refused|identify|7314//|||hardware revision \"7314\"",
          "ORV-0003|FT03|failed|identify|" + old + "|||no answer" },
    };
    HistoryRecorder recorder;
    QString error;
    bool complete = recorder.open(target, &error);
    for (const QStringList &run : runs) {
        const QJsonObject report =
                json(QString(R"({"station": "%1", "operator": "ana", "started": "%2", "ended": "%3"})")
                             .arg(run[0], run[1].arg(0), run[1].arg(9)));
        recorder.beginRun(report);
        for (int port = 0; port < 3; ++port)
            recorder.recordDevice(device(run[1].arg(port + 1), port, run[port + 2]));
        const HistoryTally tally = recorder.endRun(report);
        complete = complete && tally.written == 5 && tally.spooled + tally.lost == 0;
    }
    return complete;
}

// The first column of each row, or the error.
QStringList select(const History &history, const QString &sql)
{
    QSqlQuery query(history.connection());
    if (!query.exec(sql))
        return { query.lastError().text() };
    QStringList values;
    while (query.next())
        values << query.value(0).toString();
    return values;
}

// The device names on record, sorted; or why the history does not open, or that it is damaged.
QStringList onRecord(const QString &db)
{
    History history;
    QString error;
    if (!history.open(db, &error, History::Mode::Query))
        return { error };
    if (history.connection().driverName() == "QSQLITE"
        && select(history, "PRAGMA integrity_check") != QStringList{ "ok" })
        return { "damaged" };
    return select(history, "SELECT name FROM devices ORDER BY name");
}

} // namespace

class FlashStationTest : public QObject
{
    Q_OBJECT

private slots:
    // No run touches the user's history; each has one of its own.
    void init()
    {
        home = std::make_unique<QTemporaryDir>();
        qputenv("XDG_DATA_HOME", QFile::encodeName(home->path()));
    }
    void runIsReported_data();
    void runIsReported();
    void refusedBeforeAnyPortOpens_data();
    void refusedBeforeAnyPortOpens();
    void historyHoldsEveryStationsDevices_data();
    void historyHoldsEveryStationsDevices();
    void historyOutlivesItsDatabase_data();
    void historyOutlivesItsDatabase();
    void manPageNamesEveryOption();
    void queryIsAnswered_data();
    void queryIsAnswered();
    void schemaIsBroughtUpToDateByFourAtOnce_data();
    void schemaIsBroughtUpToDateByFourAtOnce();

private:
    // The default SQLite file, or a new database on a PostgreSQL server started by the first row that needs one.
    QString database(const QString &backend)
    {
        if (!server && backend == "postgresql")
            server = std::make_unique<PgServer>();
        QString error;
        const QString db = backend == "sqlite" ? History::defaultPath() : server->createDatabase(&error);
        if (db.isEmpty())
            qWarning("%s", qPrintable(error));
        return db;
    }
    static QStringList dbArgs(const QString &db)
    {
        return db == History::defaultPath() ? QStringList() : QStringList{ "--db", db };
    }

    std::unique_ptr<PgServer> server;
    std::unique_ptr<QTemporaryDir> home;
};

void FlashStationTest::runIsReported_data()
{
    QTest::addColumn<QList<QStringList>>("sims");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("json"); // "-": stdout; "file": over an older report; "-full", "-closed": stdout fails
    // SIGINT at the first device's 100th packet; SIGKILL once the first device is on record; SIGTERM from the start
    QTest::addColumn<int>("stop");
    QTest::addColumn<int>("status"); // -1: killed
    QTest::addColumn<QString>("error"); // a part of stderr
    QTest::addColumn<QStringList>("report"); // runSummary()
    const QString old = "updated - 7315/%1>7315/11.0.0/1.5.3";
    const QString rest = " of " + QString::number(builtInPackets())
            + "; left in its bootloader: run again with --recover to bring it back";
    const QString forged = "73\x1b[2J\nFAKE /dev/ttyUSB9 finished updated";
    const QString cut = "failed transfer 7315/11.0.0/1.4.0>null: no acknowledgement within 1000 ms of packet 151";
    QTest::addRow("current, old, a cut transfer and a waiting bootloader: each on its own")
            << QList<QStringList>{ {},
                                   { "--fw-rev", "10.0.0" },
                                   { "--sw-rev", "1.4.0" },
                                   { "--in-bootloader" },
                                   { "--sw-rev", "1.4.0", "--fault", "no-reply@150" } }
            << QStringList{ "--recover" } << "-" << 0 << 1 << ""
            << QStringList{ "host/- finished 1",     "up-to-date - 7315/11.0.0/1.5.3>null", old.arg("10.0.0/1.5.3"),
                            old.arg("11.0.0/1.4.0"), "updated - null>7315/11.0.0/1.5.3",    cut + rest };
    // After the restart the flashed device must answer, with our hardware; device text printed escaped, reported raw.
    QTest::addRow("a silent port, another device or hardware after the update, control characters")
            << QList<QStringList>{ { "--in-bootloader" },
                                   { "--sw-rev", "1.4.0", "--after-name", "ORV-0002" },
                                   { "--sw-rev", "1.4.0", "--after-hw", "7316" },
                                   { "--name", "ORV\x1b]0;owned\x07\u202e\\n", "--hw-rev", forged } }
            << QStringList{ "--reply-timeout", "2000" } << "-" << 0 << 1
            << "finished refused (ORV\\x1B]0;owned\\x07\\u202E\\\\n) in identify: hardware revision "
               "\"73\\x1B[2J\\x0AFAKE /dev/ttyUSB9 finished updated\""
            << QStringList{ "host/- finished 1",
                            "failed identify null>null: no answer to the information request within 2000 ms",
                            "failed verify 7315/11.0.0/1.4.0>null: after the restart another device answers: "
                            "\"ORV-0002\" at position 1, not the flashed \"ORV-0001\" at position 1",
                            "failed verify 7315/11.0.0/1.4.0>7316/-/-: after the update the device reports hardware "
                            "revision \"7316\"; this station serves 7315 only",
                            "refused identify " + forged + "/-/->null: hardware revision \"" + forged
                                    + "\"; this station serves 7315 only" };
    QTest::addRow("no port opens: no device")
            << QList<QStringList>() << QStringList{ "/nonexistent/orvik" } << "-" << 0 << 3 << ""
            << QStringList{ "host/- finished 3",
                            "failed attach null>null: cannot open the port: No such file or directory" };
    QTest::addRow("Ctrl-C mid-transfer: interrupted at the packet reached")
            << QList<QStringList>{ { "--sw-rev", "1.4.0" } } << QStringList() << "-" << int(SIGINT) << 130 << ""
            << QStringList{ "host/- finished 130",
                            "interrupted transfer 7315/11.0.0/1.4.0>null: interrupted at packet N" + rest };
    QTest::addRow("stdout on a full disk: the run fails")
            << QList<QStringList>{ {} } << QStringList() << "-full" << 0 << 1
            << "--json: cannot write the report to stdout: No space left on device" << QStringList();
    QTest::addRow("stdout a closed pipe: the run fails")
            << QList<QStringList>{ {} } << QStringList() << "-closed" << 0 << 1
            << "--json: cannot write the report to stdout: Broken pipe" << QStringList();
    QTest::addRow("kill -9 once a device is done: this run's report, in progress")
            << QList<QStringList>{ {}, { "--silent", "0x08" } }
            << QStringList{ "--reply-timeout", "600000", "--station", "bench-3", "--operator", "Ana" } << "file"
            << int(SIGKILL) << -1 << ""
            << QStringList{ "bench-3/Ana running", "up-to-date - 7315/11.0.0/1.5.3>null",
                            "pending identify null>null" };
    QTest::addRow("a stop signal before the packages are ready: no port opened, no temporary folder left")
            << QList<QStringList>{ {} }
            << QStringList{ "--station", "bench-3", "--packages",
                            QFINDTESTDATA("../resources/upgrade/ble_orvik_hx7315_bl_sd.zip"),
                            QFINDTESTDATA("../resources/upgrade/ble_orvik_hx7315_app.zip") }
            << "file" << int(SIGTERM) << 130 << ""
            << QStringList{ "bench-3/- finished 130",
                            "interrupted waiting null>null: interrupted before the port was opened" };
}

void FlashStationTest::runIsReported()
{
    QFETCH(QList<QStringList>, sims);
    QFETCH(QStringList, args);
    QFETCH(QString, json);
    QFETCH(int, stop);
    QFETCH(int, status);
    QFETCH(QString, error);
    QFETCH(QStringList, report);
    const QString path = home->filePath("report.json");
    QVERIFY(writeFile(path, "{\"state\": \"finished\"}"));
    const QString tmp = home->filePath("tmp");
    QVERIFY(QDir().mkdir(tmp));
    std::vector<std::unique_ptr<SimProcess>> running;
    const QStringList ports = startSims(sims, &running);
    QCOMPARE(ports.size(), sims.size());
    QProcess flash;
    if (json == "-full")
        flash.setStandardOutputFile("/dev/full");
    QStringList command{ "env", "TMPDIR=" + tmp, ORVIK_FLASH_PATH, "--trace", home->filePath("trace.jsonl"), "--json" };
    command << (json.startsWith('-') ? "-" : path) << args << ports;
    if (json == "-closed") // the reader is gone before the report comes
        command = QStringList{ "bash", "-c", "\"$0\" \"$@\" | true; exit ${PIPESTATUS[0]}" } + command;
    // Blocked in the child from its start: the signal waits for the moment the program takes it.
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    flash.start(command.takeFirst(), command);
    pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);
    QVERIFY(flash.waitForStarted(Long));
    if (stop == SIGINT)
        QVERIFY(running.front()->waitForEvent("packet", 100, Long));
    if (stop == SIGKILL) // once the first device is done, in the report and on record
        QTRY_VERIFY_WITH_TIMEOUT(runSummary(QJsonDocument::fromJson(readFile(path))) == report
                                         && onRecord(QString()) == QStringList{ "ORV-0001" },
                                 Long);
    if (stop)
        ::kill(pid_t(flash.processId()), stop);
    QVERIFY(flash.waitForFinished(Long));
    QCOMPARE(flash.exitStatus() == QProcess::NormalExit ? flash.exitCode() : -1, status);
    QVERIFY2(QString(flash.readAllStandardError()).contains(error), qPrintable(error));
    const QJsonDocument run = QJsonDocument::fromJson(json == "-"              ? flash.readAllStandardOutput()
                                                              : json == "file" ? readFile(path)
                                                                               : QByteArray());
    QCOMPARE(runSummary(run), report);
    QCOMPARE(QDir(tmp).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
    if (stop == SIGKILL) // the history opens and holds each record whole
        QCOMPARE(onRecord(QString()), QStringList{ "ORV-0001" });
    for (const QJsonValue &package : run["packages"].toArray())
        QCOMPARE(package["sha256"].toString(),
                 QString(QCryptographicHash::hash(readFile(package["path"].toString()), QCryptographicHash::Sha256)
                                 .toHex()));

    // Per port, the trace holds every DFU frame the simulator accepted, and the report names the last of them.
    const QList<QByteArray> trace = readFile(home->filePath("trace.jsonl")).split('\n');
    for (size_t i = 0; i < running.size(); ++i) {
        const QJsonValue device = run["devices"][int(i)];
        QCOMPARE(running[i]->events("peer").isEmpty(), device["phase"] == "waiting");
        const QJsonObject simSummary = running[i]->summary();
        QCOMPARE(simSummary["violations"].toArray(), QJsonArray());
        const int traced = std::count_if(trace.begin(), trace.end(), [&](const QByteArray &line) {
            const QJsonObject entry = QJsonDocument::fromJson(line).object();
            return entry["port"] == ports.at(int(i)) && entry["event"] == "tx" && entry["mode"] == "dfu";
        });
        QCOMPARE(traced, simSummary["packets"].toInt());
        QCOMPARE(device["transfer"]["reached"].toInt(), traced);
        // A device found wrong after its restart was installed all the same.
        QCOMPARE(simSummary["installed"].toBool(), device["result"] == "updated" || device["phase"] == "verify");
    }
}

void FlashStationTest::refusedBeforeAnyPortOpens_data()
{
    // NAME=value: in the environment; {port} (a simulator's) added to any but a query; placeholders as below
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("error"); // a line of stderr after "orvik-flash: "; {history}: "cannot open history DB"
    const auto row = [](const char *name, const QStringList &args, const QString &error) {
        QTest::addRow("%s", name) << args << error;
    };
    const QString package = "{corpus}/%1 (SoftDevice and bootloader package): %2";
    const QString server = "{history}: connection to server on socket \"{socket}/.s.PGSQL.5432\" failed: FATAL: ";
    row("image CRC differs from the init packet's",
        { "--packages", "{corpus}/softdevice-bootloader.zip", "{corpus}/application.zip" },
        package.arg("softdevice-bootloader.zip", "CRC: image CRC-16 0xD51A, init packet says 0x5105"));
    row("an init packet longer than one packet",
        { "--packages", "{corpus}/long-init-packet.zip", "{corpus}/matching-crc.zip" },
        package.arg("long-init-packet.zip", "init packet: 6012 bytes, more than the 510 that fit one packet"));
    row("the package check that failed is named",
        { "--packages", "{corpus}/overlapping-entries.zip", "{corpus}/matching-crc.zip" },
        package.arg("overlapping-entries.zip", "package: entries overlap"));
    row("not a regular file", { "--packages", "/dev/zero", "{corpus}/matching-crc.zip" },
        "/dev/zero (SoftDevice and bootloader package): readable: not a regular file");
    row("a report path in no folder", { "--json", "/nonexistent/r" },
        "--json: cannot write /nonexistent/r: No such file or directory");
    row("a FIFO for the report", { "--json", "{home}/fifo" }, "--json: {home}/fifo is not a regular file");
    row("one port through a link and its target", { "{pty}" },
        "a port is named twice: {pty} and {port} are both {pty}");
    row("an empty port name", { "" }, "an empty port name; name each port, or give --all");
    row("a history and none", { "--no-history", "--db", "h.sqlite" }, "--db and --no-history: give one of them");
    row("an empty history path", { "--db", "" }, "--db: empty path");
    row("a history in no folder", { "--db", "/nonexistent/history.sqlite" }, "{history}: no folder /nonexistent");
    row("the default folder cannot be made", { "XDG_DATA_HOME={home}/text" },
        "cannot open history {home}/text/orvik-flash/history.sqlite: cannot create folder {home}/text/orvik-flash");
    row("a folder", { "--db", "{home}" }, "{history}: is a folder");
    row("not a database", { "--db", "{home}/text" }, "{history}: file is not a database");
    row("a wrong password", { "PGPASSWORD=wrong", "--db", "{pg}postgres" },
        server + "password authentication failed for user \"orvik\"");
    row("a missing database", { "--db", "{pg}nosuchdb" }, server + "database \"nosuchdb\" does not exist");
    row("no server in the socket folder", { "--db", "postgresql://orvik@/history?host={home}" },
        "{history}: connection to server on socket \"{home}/.s.PGSQL.5432\" failed: No such file or directory Is the "
        "server running locally and accepting connections on that socket?");
    row("a port out of range", { "--db", "postgresql://orvik@localhost:65536/history" },
        "{history}: bad port \"65536\"");
    row("a password in the URL", { "--db", "postgresql://orvik:secret@localhost/history" },
        "{history}: a password in the URL is refused: give it in PGPASSWORD or ~/.pgpass");
    // A query opens no port, and asks for what it can answer.
    row("a query with a port", { "--history", "{port}" }, "--history opens no port: leave out the ports");
    row("a query with --all", { "--history", "--all" }, "--history opens no port: leave out --all");
    row("a query option for a run", { "--device", "ORV-0001" }, "--device asks the history: give --history too");
    row("a query of an unknown result", { "--history", "--result", "done" },
        "--result: expected updated, up-to-date, refused, failed, interrupted, got \"done\"");
    row("a query in an unknown format", { "--history", "--format", "xml" },
        "--format: expected table, csv or json, got \"xml\"");
    row("a query since a date that is not one", { "--history", "--since", "2024-02-30" },
        "--since: expected a date YYYY-MM-DD, got \"2024-02-30\"");
    row("a query of a file that is not there", { "--history", "--db", "{home}/none.sqlite" },
        "{history}: no such file");
}

void FlashStationTest::refusedBeforeAnyPortOpens()
{
    QFETCH(QStringList, args);
    QFETCH(QString, error);
    SimProcess sim;
    QVERIFY(sim.start());
    QVERIFY(writeFile(home->filePath("text"), "not a database, not empty either\n"));
    QVERIFY(::mkfifo(qPrintable(home->filePath("fifo")), 0600) == 0);
    if (!args.contains("--history"))
        args << "{port}";
    error.replace("{history}", "cannot open history " + args.value(args.indexOf("--db") + 1));
    const QString db = args.filter("{pg}").isEmpty() ? QString() : database("postgresql");
    const QStringList placeholders{ "{port}",   sim.linkPath(),
                                    "{pty}",    QFileInfo(sim.linkPath()).canonicalFilePath(),
                                    "{corpus}", QFINDTESTDATA("fuzz/corpus/loadpackage"),
                                    "{home}",   home->path(),
                                    "{pg}",     db.left(db.lastIndexOf('/') + 1),
                                    "{socket}", server ? server->socketFolder() : QString() };
    for (int i = 0; i < placeholders.size(); i += 2) {
        args.replaceInStrings(placeholders[i], placeholders[i + 1]);
        error.replace(placeholders[i], placeholders[i + 1]);
    }
    for (const QString &setting : args.filter(QRegularExpression("^[A-Z_]+="))) {
        qputenv(qPrintable(setting.section('=', 0, 0)), QFile::encodeName(setting.section('=', 1)));
        args.removeOne(setting);
    }
    const Ran refused = run(args);
    QVERIFY2(refused.status == 2 && refused.err.split('\n').contains("orvik-flash: " + error),
             qPrintable(refused.text()));
    QVERIFY(sim.events("peer").isEmpty());
}

void FlashStationTest::historyHoldsEveryStationsDevices_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addRow("sqlite: the default file") << "sqlite";
    QTest::addRow("postgresql") << "postgresql";
}

// Four stations of four devices each at once on one new history, one device named to inject SQL; then asked.
void FlashStationTest::historyHoldsEveryStationsDevices()
{
    QFETCH(QString, backend);
    const QString db = database(backend); // empty if none could be made: every station fails
    QList<QStringList> sims{ { "--name", Injection } };
    for (int i = 2; i <= 16; ++i)
        sims << QStringList{ "--name", QString("ORV-%1").arg(i, 4, 10, QChar('0')) };
    std::vector<std::unique_ptr<SimProcess>> running;
    const QStringList ports = startSims(sims, &running);
    QCOMPARE(ports.size(), sims.size());
    QProcess stations[4];
    for (int i = 0; i < 4; ++i)
        stations[i].start(ORVIK_FLASH_PATH,
                          QStringList{ "--station", QString::number(i), "--json", home->filePath(QString::number(i)) }
                                  + dbArgs(db) + ports.mid(4 * i, 4));
    for (QProcess &station : stations)
        QVERIFY(station.waitForFinished(Long) && station.exitCode() == 0);
    QMap<QString, QJsonObject> found; // by name
    const QJsonArray all =
            QJsonDocument::fromJson(run(QStringList{ "--history", "--format", "json" } + dbArgs(db)).out).array();
    for (const QJsonValue &record : all)
        found.insert(record["name"].toString(), record.toObject());
    QCOMPARE(all.size(), 16);
    for (int i = 0; i < 4; ++i) { // each device on record as its station reported it, with the run's
        const QJsonObject report = QJsonDocument::fromJson(readFile(home->filePath(QString::number(i)))).object();
        QJsonObject history = report["history"].toObject();
        const QJsonValue id = history.take("run");
        QVERIFY(!QUuid(id.toString()).isNull());
        QCOMPARE(history,
                 json(QString(R"({"database": "%1", "written": 6, "spooled": 0, "lost": 0, "replayed": 0})").arg(db)));
        for (const QJsonValue &device : report["devices"].toArray()) {
            QJsonObject record = found.value(device["name"].toString());
            QCOMPARE(QJsonArray({ record.take("run"), record.take("station"), record.take("operator") }),
                     QJsonArray({ id, report["station"], QJsonValue() }));
            QCOMPARE(record, device.toObject());
        }
    }
    QCOMPARE(run(QStringList{ "--history" } + dbArgs(db), "/dev/full").text(),
             "1 orvik-flash: cannot write to stdout: No space left on device\n");
}

void FlashStationTest::historyOutlivesItsDatabase_data()
{
    QTest::addColumn<QString>("backend"); // file: not the default one, and no folder for the spool
    QTest::addColumn<QStringList>("kept"); // on record after the next run (a deleted file takes earlier ones along)
    QTest::addRow("sqlite: the file deleted mid-run") << "sqlite" << QStringList{ "ORV-0002", "ORV-0003" };
    QTest::addRow("sqlite: the file deleted mid-run, no folder for the spool") << "file" << QStringList{ "ORV-0003" };
    QTest::addRow("postgresql: the server stopped mid-run")
            << "postgresql" << QStringList{ "ORV-0001", "ORV-0002", "ORV-0003" };
}

void FlashStationTest::historyOutlivesItsDatabase()
{
    QFETCH(QString, backend);
    QFETCH(QStringList, kept);
    const QString db = backend == "file" ? home->filePath("history.sqlite") : database(backend);
    QVERIFY(!db.isEmpty());
    if (backend == "file")
        QVERIFY(writeFile(home->filePath("text"), "")
                && qputenv("XDG_DATA_HOME", QFile::encodeName(home->filePath("text"))));
    std::vector<std::unique_ptr<SimProcess>> running;
    const QStringList ports = startSims({ {}, { "--name", "ORV-0002" }, { "--name", "ORV-0003" } }, &running);
    QCOMPARE(ports.size(), 3);
    // The second device answers once the database is gone.
    ::kill(pid_t(running[1]->processId()), SIGSTOP);
    QProcess flash;
    flash.start(ORVIK_FLASH_PATH, dbArgs(db) + QStringList{ "--reply-timeout", "600000", ports[0], ports[1] });
    QVERIFY(QTest::qWaitFor([&] { return onRecord(db) == QStringList{ "ORV-0001" }; }, Long));
    if (backend == "postgresql")
        server->stop();
    else
        QVERIFY(QFile::remove(db));
    ::kill(pid_t(running[1]->processId()), SIGCONT);
    QVERIFY(flash.waitForFinished(Long));
    QCOMPARE(QString::number(flash.exitCode()) + " " + flash.readAllStandardError(),
             QString(backend == "file" ? "0 history: 2 records lost: neither %2 nor the spool %1 took them\n"
                                       : "0 history: 2 records kept in %1, written at the next run that reaches %2\n")
                     .arg(History::spoolPath(), db));

    // Another database leaves the spool alone; the next run that reaches this one writes it, once.
    QCOMPARE(run({ "--db", home->filePath("other.sqlite"), ports[2] }).err, QString());
    QCOMPARE(QFile::exists(History::spoolPath()), backend != "file");
    QString error;
    QVERIFY2(backend != "postgresql" || server->start(&error), qPrintable(error));
    const QByteArray spooled = readFile(History::spoolPath());
    const QString replayed = "history: 2 records of earlier runs written from the spool to " + db + "\n";
    QCOMPARE(run(dbArgs(db) + QStringList{ ports[2] }).text(), backend == "file" ? "0 " : "0 " + replayed);
    // The same spool once more, as after a run killed before it could drop it: nothing written twice.
    QVERIFY(spooled.isEmpty() || writeFile(History::spoolPath(), spooled));
    History again;
    QVERIFY2(again.open(db, &error), qPrintable(error));
    QCOMPARE(again.replayed(), spooled.isEmpty() ? 0 : 2);
    QCOMPARE(onRecord(db), kept);
    QVERIFY(!QFile::exists(History::spoolPath()));
}

void FlashStationTest::manPageNamesEveryOption()
{
    const auto options = [](const QString &text, const QString &pattern) {
        QStringList names;
        for (auto it = QRegularExpression(pattern, QRegularExpression::MultilineOption).globalMatch(text);
             it.hasNext();)
            names << it.next().captured(1).remove('\\');
        names.sort();
        return names;
    };
    QCOMPARE(options(readFile(QFINDTESTDATA("../debian/orvik-flash.1")),
                     "^\\.TP\n\\.BI? (?:\\\\-\\w, )?(\\\\-\\\\-\\S+)"),
             options(run({ "--help" }).out, "^  (?:-\\w, )?(--[a-z-]+)"));
}

void FlashStationTest::queryIsAnswered_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<QStringList>("args"); // of --history on the recorded fixture
    QTest::addColumn<QString>("output"); // a JSON list of devices as its name@station
    const auto names = [](const QStringList &args) { return QStringList{ "--format", "json" } + args; };
    for (const QString backend : Backends) {
        const auto row = [&](const char *name, const QStringList &args, const QString &output) {
            QTest::addRow("%s: %s", qPrintable(backend), name) << backend << args << output;
        };
        row("everything, newest first", names({}),
            "ORV-0003@line-2, " + Escapes + "@line-2, ORV-0002@line-2, " + Injection
                    + "@line-1, ORV-0002@line-1, ORV-0001@line-1");
        row("by USB serial", names({ "--serial", "FT01" }), "ORV-0001@line-1");
        row("by result", names({ "--result", "failed" }), "ORV-0003@line-2, ORV-0002@line-1");
        row("since a day", names({ "--since", "2024-03-03" }),
            "ORV-0003@line-2, " + Escapes + "@line-2, ORV-0002@line-2");
        row("a name made to inject SQL", names({ "--device", Injection }), Injection + "@line-1");
        row("name and result", names({ "--device", "ORV-0002", "--result", "updated" }), "ORV-0002@line-2");
        row("the default: a table, device text escaped", { "--since", "2024-03-04" },
            "started                   station  port          name                                             "
            "usbSerial  before             after              result   reached  reason\n"
            "2024-03-05T09:00:03.000Z  line-2   /dev/ttyUSB2  ORV-0003                                         "
            "FT03       7315/10.0.0/1.4.0  -                  failed   -        no answer\n"
            "2024-03-05T09:00:02.000Z  line-2   /dev/ttyUSB1  "
            "ORV\\x1B]0;\\x07\\x0A\\x7F\\x85\\u202E\\u2028\\\\x1B Zü東  -          7314//             "
            "-                  refused  -        hardware revision \"7314\"\n"
            "2024-03-05T09:00:01.000Z  line-2   /dev/ttyUSB0  ORV-0002                                         "
            "FT02       7315/10.0.0/1.4.0  7315/11.0.0/1.5.3  updated  365/366  -\n");
        row("CSV, quoted where needed", { "--format", "csv", "--result", "refused" },
            QString("run,station,operator,port,usbSerial,name,position,before.hw,before.fw,before.sw,after.hw,"
                    "after.fw,after.sw,battery,recovered,transfer.reached,transfer.total,transfer.bytesSent,"
                    "transfer.ms,result,reason,phase,started,ended,durationMs\r\n%run,line-2,ana,/dev/ttyUSB1,,\"%1\","
                    "3,7314,,,,,,87,false,,,,,refused,\"hardware revision \"\"7314\"\"\",identify,"
                    "2024-03-05T09:00:02.000Z,2024-03-05T09:00:02.000Z,1000\r\n")
                    .arg(Escapes));
        row("table of nothing", { "--result", "interrupted" }, "no matching device records\n");
        row("summary table", { "--summary" },
            "result        records\n  failed      2\n  updated     2\n  refused     1\n  up-to-date  1\n"
            "firmware      units\n  11.0.0      3\n  10.0.0      1\n  unknown     1\n"
            "software      units\n  1.5.3       3\n  1.4.0       1\n  unknown     1\n");
        row("summary CSV of one result", { "--summary", "--format", "csv", "--result", "updated" },
            "group,value,count\r\nresult,updated,2\r\nfirmware,11.0.0,2\r\nsoftware,1.5.3,2\r\n");
        row("summary JSON of nothing", { "--summary", "--format", "json", "--result", "interrupted" },
            "{\n    \"firmware\": [\n    ],\n    \"results\": [\n    ],\n    \"software\": [\n    ]\n}\n");
    }
}

void FlashStationTest::queryIsAnswered()
{
    QFETCH(QString, backend);
    QFETCH(QStringList, args);
    QFETCH(QString, output);
    const QString db = database(backend);
    QVERIFY(!db.isEmpty() && record(db));
    const Ran asked = run(QStringList{ "--history" } + args + dbArgs(db));
    QCOMPARE(asked.text(), QString("0 "));
    QStringList found; // a JSON list of devices
    for (const QJsonValue &device : QJsonDocument::fromJson(asked.out).array())
        found << device["name"].toString() + "@" + device["station"].toString();
    QCOMPARE(found.isEmpty() ? QString::fromUtf8(asked.out) : found.join(", "),
             output.replace("%run", asked.out.mid(asked.out.indexOf("\r\n") + 2, 36)));
}

// Four stations open a new database, one of version 1 with records, or one newer than they know, at once.
void FlashStationTest::schemaIsBroughtUpToDateByFourAtOnce_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<int>("version"); // of the database before
    QTest::addColumn<QString>("refused"); // why each of the four refuses it
    for (const QString backend : Backends) {
        QTest::addRow("%s: none", qPrintable(backend)) << backend << 0 << "";
        QTest::addRow("%s: version 1, with records", qPrintable(backend)) << backend << 1 << "";
        QTest::addRow("%s: a newer version", qPrintable(backend))
                << backend << 3
                << "its schema version 3 is newer than this orvik-flash knows (2): use a newer orvik-flash";
    }
}

void FlashStationTest::schemaIsBroughtUpToDateByFourAtOnce()
{
    QFETCH(QString, backend);
    QFETCH(int, version);
    QFETCH(QString, refused);
    const QStringList indexes{ "devices_by_name", "devices_by_serial", "devices_by_result", "devices_by_started" };
    const QString target = database(backend); // empty if none could be made: every open fails
    QString error;
    if (version > 0) {
        QVERIFY(version > 1 || record(target));
        History older;
        QVERIFY2(older.open(target, &error), qPrintable(error));
        for (const QString &index : indexes)
            QCOMPARE(select(older, "DROP INDEX " + index), QStringList());
        QCOMPARE(select(older, QString("UPDATE schema_version SET version = %1").arg(version)), QStringList());
    }
    const auto open = [&] {
        History history;
        QString failure;
        return history.open(target, &failure) ? QString() : failure + '\n';
    };
    std::future<QString> stations[] = { std::async(std::launch::async, open), std::async(std::launch::async, open),
                                        std::async(std::launch::async, open), std::async(std::launch::async, open) };
    QString errors;
    for (std::future<QString> &station : stations)
        errors += station.get();
    QCOMPARE(errors, refused.isEmpty() ? "" : QString("cannot open history %1: %2\n").arg(target, refused).repeated(4));
    if (!refused.isEmpty())
        return;
    History history;
    QVERIFY2(history.open(target, &error), qPrintable(error));
    QCOMPARE(select(history, "SELECT version FROM schema_version"),
             QStringList{ QString::number(History::SchemaVersion) });
    for (const QString &index : indexes)
        QCOMPARE(select(history, "DROP INDEX " + index), QStringList());
    QCOMPARE(history.devices(HistoryFilter(), &error).size(), version == 1 ? 6 : 0);
}

QTEST_GUILESS_MAIN(FlashStationTest)
#include "tst_flashstation.moc"
