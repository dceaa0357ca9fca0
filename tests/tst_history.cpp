// The station's history on real databases: an SQLite file, and a PostgreSQL
// server of the test's own; every row runs on each.
#include "history.h"
#include "historyquery.h"
#include "historyrecorder.h"
#include "pgserver.h"
#include "printable.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlQuery>
#include <QtTest>

#include <thread>

Q_DECLARE_METATYPE(HistoryQuery)

namespace {

const char *const Backends[] = { "sqlite", "postgresql" };
const QString Injection = "x'); DROP TABLE devices;--";
const QString Escapes = "ORV\x1b]0;pwned\a\nFAKE";

QJsonValue text(const QString &text)
{
    return text.isEmpty() ? QJsonValue() : QJsonValue(text);
}

QJsonObject json(const QString &text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

// One port's record as the station reports it, from "name|usbSerial|result|phase|before|after|reached|reason".
QJsonObject device(const QString &started, int port, const QString &spec)
{
    const QStringList f = spec.split('|');
    QJsonObject device = json(QString(R"({"port": "/dev/ttyUSB%1", "position": 3, "battery": 87, "recovered": false,
                                          "packages": [], "started": "%2", "ended": "%2", "durationMs": 1000})")
                                      .arg(port)
                                      .arg(started));
    // Empty fields are nulls; revisions and the transfer become objects below.
    const char *const keys[] = { "name", "usbSerial", "result", "phase", "before", "after", "transfer", "reason" };
    for (int i = 0; i < 8; ++i)
        device.insert(keys[i], text(f.at(i)));
    for (int i : { 4, 5 }) {
        const QStringList revisions = f.at(i).split('/');
        if (revisions.size() == 3)
            device.insert(keys[i],
                          QJsonObject{ { "hw", revisions.at(0) },
                                       { "fw", text(revisions.at(1)) },
                                       { "sw", text(revisions.at(2)) } });
    }
    if (!f.at(6).isEmpty())
        device.insert("transfer",
                      json(QString(R"({"reached": %1, "total": 366, "bytesSent": %2, "ms": %3})")
                                   .arg(f.at(6).toInt())
                                   .arg(512 * f.at(6).toInt())
                                   .arg(40 * f.at(6).toInt())));
    return device;
}

// Two runs at two stations, each a report and its devices; ORV-0002 failed at
// the first and was updated at the second.
QList<QPair<QJsonObject, QList<QJsonObject>>> fixture()
{
    const QString old = "7315/10.0.0/1.4.0";
    const QString current = "7315/11.0.0/1.5.3";
    const QList<QStringList> runs{
        { "line-1", "2024-03-01T08:00:0%1.000Z", "ORV-0001|FT01|updated||" + old + "|" + current + "|365|",
          "ORV-0002|FT02|failed|transfer|" + old + "||150|", Injection + "||up-to-date||" + current + "|||" },
        { "line-2", "2024-03-05T09:00:0%1.000Z", "ORV-0002|FT02|updated||" + old + "|" + current + "|365|",
          Escapes + "||refused|identify|7314//|||hardware revision \"7314\"; this station serves 7315 only",
          "ORV-0003|FT03|failed|identify|" + old + "|||no answer to the battery request within 3000 ms" },
    };
    QList<QPair<QJsonObject, QList<QJsonObject>>> made;
    for (const QStringList &run : runs) {
        made.append({ json(QString(R"({"version": "1.5.3.0", "station": "%1", "operator": "ana",
                                       "settings": {"replyTimeoutMs": 3000}, "packages": [{"name": "app.zip"}],
                                       "started": "%2", "ended": "%3", "exitStatus": 1})")
                                   .arg(run.at(0), run.at(1).arg(0), run.at(1).arg(9))),
                      {} });
        for (int port = 0; port < 3; ++port)
            made.last().second << device(run.at(1).arg(port + 1), port, run.at(port + 2));
    }
    return made;
}

QStringList names(const QList<QJsonObject> &devices)
{
    QStringList found;
    for (const QJsonObject &device : devices)
        found << device["name"].toString() + "@" + device["station"].toString();
    return found;
}

bool exec(const History &history, const QString &sql)
{
    QSqlQuery query(history.connection());
    return query.exec(sql);
}

} // namespace

class HistoryTest : public QObject
{
    Q_OBJECT

private slots:
    // Here rather than in members: listing the functions or rows makes no folders.
    void initTestCase()
    {
        server = std::make_unique<PgServer>();
        shared = std::make_unique<QTemporaryDir>();
    }
    void init()
    {
        scratch = std::make_unique<QTemporaryDir>();
        qputenv("XDG_DATA_HOME", QFile::encodeName(scratch->path()));
        qputenv("PGPASSWORD", PgServer::Password);
    }
    void recordsAreQueried_data();
    void recordsAreQueried();
    void outputIsFormatted_data();
    void outputIsFormatted();
    void openIsRefused_data();
    void openIsRefused();
    void schemaIsBroughtUpToDateByFourAtOnce_data();
    void schemaIsBroughtUpToDateByFourAtOnce();
    void lostWritesAreSpooledAndReplayedOnce_data();
    void lostWritesAreSpooledAndReplayedOnce();
    void deviceTextIsEscaped_data();
    void deviceTextIsEscaped();

private:
    // A new empty SQLite file or PostgreSQL database.
    bool fresh(const QString &backend, QString *target)
    {
        QString error;
        if (backend == "sqlite")
            *target = scratch->filePath(QString("history%1.sqlite").arg(++files));
        else if (!server->start(&error) || (*target = server->createDatabase(&error)).isEmpty())
            qWarning("%s", qPrintable(error));
        return !target->isEmpty();
    }
    // The fixture, recorded as the station does: off its thread, each run's tally checked.
    bool record(const QString &target)
    {
        HistoryRecorder recorder;
        QString error;
        bool complete = recorder.open(target, &error);
        for (const auto &run : fixture()) {
            recorder.beginRun(run.first);
            for (const QJsonObject &device : run.second)
                recorder.recordDevice(device);
            const HistoryTally tally = recorder.endRun(run.first);
            complete = complete && tally.written == run.second.size() + 2 && tally.spooled + tally.lost == 0;
        }
        return complete;
    }
    // The fixture recorded once per backend, for the rows that only read it.
    bool recorded(const QString &backend, QString *target)
    {
        if (!fixtures.contains(backend)) {
            *target = shared->filePath("history.sqlite");
            if ((backend != "sqlite" && !fresh(backend, target)) || !record(*target))
                return false;
            fixtures.insert(backend, *target);
        }
        *target = fixtures.value(backend);
        return true;
    }

    std::unique_ptr<PgServer> server; // started by the first row that needs it
    std::unique_ptr<QTemporaryDir> shared;
    QHash<QString, QString> fixtures;
    std::unique_ptr<QTemporaryDir> scratch;
    int files = 0;
};

void HistoryTest::recordsAreQueried_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<QStringList>("filter"); // device, serial, result, since
    QTest::addColumn<QStringList>("found");
    for (const QString backend : Backends) {
        const auto row = [&](const char *name, const QStringList &filter, const QStringList &found) {
            QTest::addRow("%s: %s", qPrintable(backend), name) << backend << filter << found;
        };
        row("everything, newest first", { "", "", "", "" },
            { "ORV-0003@line-2", Escapes + "@line-2", "ORV-0002@line-2", Injection + "@line-1", "ORV-0002@line-1",
              "ORV-0001@line-1" });
        row("by name", { "ORV-0002", "", "", "" }, { "ORV-0002@line-2", "ORV-0002@line-1" });
        row("by a name made to inject SQL", { Injection, "", "", "" }, { Injection + "@line-1" });
        row("by USB serial", { "", "FT01", "", "" }, { "ORV-0001@line-1" });
        row("by result", { "", "", "failed", "" }, { "ORV-0003@line-2", "ORV-0002@line-1" });
        row("since a day", { "", "", "", "2024-03-03" }, { "ORV-0003@line-2", Escapes + "@line-2", "ORV-0002@line-2" });
        row("name and result", { "ORV-0002", "", "updated", "" }, { "ORV-0002@line-2" });
        row("nothing matches", { "", "FT99", "", "" }, {});
    }
}

void HistoryTest::recordsAreQueried()
{
    QFETCH(QString, backend);
    QFETCH(QStringList, filter);
    QFETCH(QStringList, found);
    QString target;
    QVERIFY(recorded(backend, &target));
    HistoryQuery query{ target, filter.at(0), filter.at(1), filter.at(2), filter.at(3), "json", false };
    QByteArray output;
    QString error;
    QVERIFY2(queryHistory(query, &output, &error), qPrintable(error));
    QList<QJsonObject> devices;
    for (const QJsonValue &value : QJsonDocument::fromJson(output).array())
        devices << value.toObject();
    QCOMPARE(names(devices), found);

    // Each answer is the report's object as it was recorded, with its run's.
    QList<QJsonObject> recorded;
    for (const auto &run : fixture())
        recorded += run.second;
    for (QJsonObject device : qAsConst(devices)) {
        QCOMPARE(device.take("operator"), QJsonValue("ana"));
        QVERIFY(!QUuid(device.take("run").toString()).isNull());
        device.remove("station");
        QVERIFY(recorded.contains(device));
    }
}

void HistoryTest::outputIsFormatted_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<HistoryQuery>("query"); // on the recorded fixture, unless it names a database
    QTest::addColumn<QString>("output"); // or the error
    const auto query = [](const QString &format, const QString &result, bool summary, const QString &since = "") {
        HistoryQuery query;
        query.format = format;
        query.result = result;
        query.summary = summary;
        query.since = since;
        return query;
    };
    for (const QString backend : Backends) {
        QTest::addRow("%s: table, device text escaped", qPrintable(backend))
                << backend << query("table", "", false, "2024-03-04")
                << "started                   station  port          name                         usbSerial  before"
                   "             after              result   reached  reason\n"
                   "2024-03-05T09:00:03.000Z  line-2   /dev/ttyUSB2  ORV-0003                     FT03       "
                   "7315/10.0.0/1.4.0  -                  failed   -        no answer to the battery request "
                   "within 3000 ms\n"
                   "2024-03-05T09:00:02.000Z  line-2   /dev/ttyUSB1  ORV\\x1B]0;pwned\\x07\\x0AFAKE  -          "
                   "7314//             -                  refused  -        hardware revision \"7314\"; this "
                   "station serves 7315 only\n"
                   "2024-03-05T09:00:01.000Z  line-2   /dev/ttyUSB0  ORV-0002                     FT02       "
                   "7315/10.0.0/1.4.0  7315/11.0.0/1.5.3  updated  365/366  -\n";
        QTest::addRow("%s: CSV, quoted where needed", qPrintable(backend))
                << backend << query("csv", "refused", false)
                << "run,station,operator,port,usbSerial,name,position,before.hw,before.fw,before.sw,after.hw,after.fw,"
                   "after.sw,battery,recovered,transfer.reached,transfer.total,transfer.bytesSent,transfer.ms,result,"
                   "reason,phase,started,ended,durationMs\r\n"
                   "%run,line-2,ana,/dev/ttyUSB1,,\"ORV\x1b]0;pwned\a\nFAKE\",3,7314,,,,,,87,false,,,,,refused,"
                   "\"hardware revision \"\"7314\"\"; this station serves 7315 only\",identify,"
                   "2024-03-05T09:00:02.000Z,2024-03-05T09:00:02.000Z,1000\r\n";
        QTest::addRow("%s: table of nothing", qPrintable(backend))
                << backend << query("table", "interrupted", false) << "no matching device records\n";
        QTest::addRow("%s: summary table", qPrintable(backend))
                << backend << query("table", "", true)
                << "result        records\n  failed      2\n  updated     2\n  refused     1\n  up-to-date  1\n"
                   "firmware      units\n  11.0.0      3\n  10.0.0      1\n  unknown     1\n"
                   "software      units\n  1.5.3       3\n  1.4.0       1\n  unknown     1\n";
        QTest::addRow("%s: summary CSV of one result", qPrintable(backend))
                << backend << query("csv", "updated", true)
                << "group,value,count\r\nresult,updated,2\r\nfirmware,11.0.0,2\r\nsoftware,1.5.3,2\r\n";
        QTest::addRow("%s: summary JSON of nothing", qPrintable(backend))
                << backend << query("json", "interrupted", true)
                << "{\n    \"firmware\": [\n    ],\n    \"results\": [\n    ],\n    \"software\": [\n    ]\n}\n";
    }
    HistoryQuery missing = query("table", "", false);
    missing.db = "%scratch/none.sqlite";
    QTest::addRow("an unknown format") << "sqlite" << query("xml", "", false)
                                       << "--format: expected table, csv or json, got \"xml\"";
    QTest::addRow("a date that is not one") << "sqlite" << query("table", "", false, "2024-02-30")
                                            << "--since: expected a date YYYY-MM-DD, got \"2024-02-30\"";
    QTest::addRow("a file that is not there")
            << "sqlite" << missing << "cannot open history %scratch/none.sqlite: no such file";
}

void HistoryTest::outputIsFormatted()
{
    QFETCH(QString, backend);
    QFETCH(HistoryQuery, query);
    QFETCH(QString, output);
    QString target;
    QVERIFY(recorded(backend, &target));
    query.db = query.db.isEmpty() ? target : query.db.replace("%scratch", scratch->path());
    QByteArray got;
    QString error;
    const bool answered = queryHistory(query, &got, &error);
    QCOMPARE(answered ? QString::fromUtf8(got) : error,
             output.replace("%scratch", scratch->path()).replace("%run", got.mid(got.indexOf("\r\n") + 2, 36)));
}

void HistoryTest::openIsRefused_data()
{
    QTest::addColumn<QString>("backend"); // the server to start
    QTest::addColumn<QString>("target"); // empty: a fresh database; %scratch, %server: the folders
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("reason");
    const QString pw = PgServer::Password;
    const QString newer = "its schema version 3 is newer than this orvik-flash knows (2): use a newer orvik-flash";
    const QString socket = "connection to server on socket \"%1/.s.PGSQL.5432\" failed: ";
    QTest::addRow("sqlite: no such folder") << "sqlite"
                                            << "/nonexistent/history.sqlite" << pw << "no folder /nonexistent";
    QTest::addRow("sqlite: the default folder cannot be made")
            << "sqlite"
            << "%default" << pw << "cannot create folder %scratch/text/orvik-flash";
    QTest::addRow("sqlite: a folder") << "sqlite"
                                      << "%scratch" << pw << "is a folder";
    QTest::addRow("sqlite: not a database") << "sqlite"
                                            << "%scratch/text" << pw << "file is not a database";
    QTest::addRow("sqlite: a newer schema") << "sqlite"
                                            << "" << pw << newer;
    QTest::addRow("postgresql: a newer schema") << "postgresql"
                                                << "" << pw << newer;
    QTest::addRow("postgresql: a wrong password")
            << "postgresql"
            << ""
            << "wrong" << socket.arg("%server") + "FATAL: password authentication failed for user \"orvik\"";
    QTest::addRow("postgresql: a missing database")
            << "postgresql"
            << "postgresql://orvik@%server/nosuchdb" << pw
            << socket.arg("%server") + "FATAL: database \"nosuchdb\" does not exist";
    QTest::addRow("postgresql: no server in the socket folder") << "none"
                                                                << "postgresql://orvik@/history?host=%scratch" << pw
                                                                << socket.arg("%scratch")
                    + "No such file or directory Is the server running locally and accepting connections on that "
                      "socket?";
    QTest::addRow("postgresql: a port out of range")
            << "none"
            << "postgresql://orvik@localhost:65536/history" << pw << "bad port \"65536\"";
    QTest::addRow("postgresql: a password in the URL")
            << "none"
            << "postgresql://orvik:secret@localhost/history" << pw
            << "a password in the URL is refused: give it in PGPASSWORD or ~/.pgpass";
}

void HistoryTest::openIsRefused()
{
    QFETCH(QString, backend);
    QFETCH(QString, target);
    QFETCH(QString, password);
    QFETCH(QString, reason);
    QFile text(scratch->filePath("text"));
    QVERIFY(text.open(QIODevice::WriteOnly) && text.write("not a database, not empty either\n") > 0);
    text.close();
    QString error;
    QVERIFY2(backend != "postgresql" || server->start(&error), qPrintable(error));
    if (target.isEmpty()) {
        QVERIFY(fresh(backend, &target));
        History older;
        QVERIFY2(older.open(target, &error), qPrintable(error));
        QVERIFY(!reason.startsWith("its schema") || exec(older, "UPDATE schema_version SET version = 3"));
    }
    if (target == "%default")
        qputenv("XDG_DATA_HOME", QFile::encodeName(text.fileName()));
    target.replace("%scratch", scratch->path()).replace("%server", QUrl::toPercentEncoding(server->socketFolder()));
    qputenv("PGPASSWORD", password.toUtf8());
    History history;
    QVERIFY(!history.open(target == "%default" ? "" : target, &error));
    target.replace("%default", History::defaultPath());
    reason.replace("%scratch", scratch->path()).replace("%server", server->socketFolder());
    QCOMPARE(error, QString("cannot open history %1: %2").arg(target, reason));
}

void HistoryTest::schemaIsBroughtUpToDateByFourAtOnce_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<int>("version"); // of the database before
    for (const QString backend : Backends) {
        QTest::addRow("%s: none", qPrintable(backend)) << backend << 0;
        QTest::addRow("%s: version 1, with records", qPrintable(backend)) << backend << 1;
    }
}

void HistoryTest::schemaIsBroughtUpToDateByFourAtOnce()
{
    QFETCH(QString, backend);
    QFETCH(int, version);
    const QStringList indexes{ "devices_by_name", "devices_by_serial", "devices_by_result", "devices_by_started" };
    QString target;
    QString error;
    QVERIFY(fresh(backend, &target));
    if (version == 1) {
        QVERIFY(record(target));
        History older;
        QVERIFY2(older.open(target, &error), qPrintable(error));
        for (const QString &index : indexes)
            QVERIFY(exec(older, "DROP INDEX " + index));
        QVERIFY(exec(older, "UPDATE schema_version SET version = 1"));
    }
    QStringList errors;
    QMutex lock;
    std::vector<std::thread> stations;
    for (int i = 0; i < 4; ++i) {
        stations.emplace_back([&] {
            History history;
            QString failure;
            if (!history.open(target, &failure)) {
                const QMutexLocker locked(&lock);
                errors << failure;
            }
        });
    }
    for (std::thread &station : stations)
        station.join();
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join("; ")));

    History history;
    QVERIFY2(history.open(target, &error), qPrintable(error));
    QSqlQuery versions(history.connection());
    QVERIFY(versions.exec("SELECT version FROM schema_version") && versions.next());
    QCOMPARE(versions.value(0).toInt(), History::SchemaVersion);
    QVERIFY(!versions.next());
    for (const QString &index : indexes)
        QVERIFY2(exec(history, "DROP INDEX " + index), qPrintable(index));
    QCOMPARE(history.devices(HistoryFilter(), &error).size(), version == 1 ? 6 : 0);
}

void HistoryTest::lostWritesAreSpooledAndReplayedOnce_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<bool>("spoolFolder");
    QTest::addColumn<QList<int>>("tally"); // written, spooled, lost
    QTest::addColumn<QStringList>("replayed");
    // The deleted file took the run and its first device with it.
    QTest::addRow("sqlite: the file deleted")
            << "sqlite" << true << QList<int>{ 2, 2, 0 } << QStringList{ "ORV-0002@line-1" };
    QTest::addRow("sqlite: the file deleted and no spool folder")
            << "sqlite" << false << QList<int>{ 2, 0, 2 } << QStringList();
    QTest::addRow("postgresql: the server stopped")
            << "postgresql" << true << QList<int>{ 2, 2, 0 } << QStringList{ "ORV-0002@line-1", "ORV-0001@line-1" };
}

void HistoryTest::lostWritesAreSpooledAndReplayedOnce()
{
    QFETCH(QString, backend);
    QFETCH(bool, spoolFolder);
    QFETCH(QList<int>, tally);
    QFETCH(QStringList, replayed);
    QString target;
    QString other;
    QVERIFY(fresh(backend, &target) && fresh(backend, &other));
    QFile notAFolder(scratch->filePath("not-a-folder"));
    QVERIFY(notAFolder.open(QIODevice::WriteOnly));
    if (!spoolFolder)
        qputenv("XDG_DATA_HOME", QFile::encodeName(notAFolder.fileName()));
    const auto run = fixture().first();
    QString error;
    {
        History history;
        QVERIFY2(history.open(target, &error), qPrintable(error));
        history.beginRun(run.first);
        history.recordDevice(run.second.at(0));
        if (backend == "sqlite")
            QVERIFY(QFile::remove(target));
        else
            server->stop();
        history.recordDevice(run.second.at(1));
        history.endRun(run.first);
        QCOMPARE((QList<int>{ history.tally().written, history.tally().spooled, history.tally().lost }), tally);
    }
    QVERIFY(server->isRunning() || backend == "sqlite" || server->start(&error));
    QFile spool(History::spoolPath());
    const QByteArray spooled = spool.open(QIODevice::ReadOnly) ? spool.readAll() : QByteArray();
    spool.close();

    // Another database leaves the spool alone; the one it was meant for takes
    // it; the same spool once more writes nothing twice.
    for (const QString &where : { other, target, target }) {
        History history;
        QVERIFY2(history.open(where, &error), qPrintable(error));
        QCOMPARE(history.replayed(), where == other ? 0 : tally.at(1));
        QCOMPARE(names(history.devices(HistoryFilter(), &error)), where == other ? QStringList() : replayed);
        QCOMPARE(QFile::exists(History::spoolPath()), where == other && !spooled.isEmpty());
        QVERIFY(spooled.isEmpty() || (spool.open(QIODevice::WriteOnly) && spool.write(spooled) == spooled.size()));
        spool.close();
    }
}

void HistoryTest::deviceTextIsEscaped_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    QTest::addRow("a terminal retitled and cleared") << "ORV\x1b]0;pwned\a\x1b[2J"
                                                     << "ORV\\x1B]0;pwned\\x07\\x1B[2J";
    QTest::addRow("a line forged") << "ORV-0001\nFAKE\r"
                                   << "ORV-0001\\x0AFAKE\\x0D";
    QTest::addRow("DEL and C1 controls") << "\x7f\u0085\u009b"
                                         << "\\x7F\\x85\\x9B";
    QTest::addRow("direction override, line separator") << "\u202e1000\u2028"
                                                        << "\\u202E1000\\u2028";
    QTest::addRow("a backslash forging an escape") << "\\x1B"
                                                   << "\\\\x1B";
    QTest::addRow("other text as it is") << "ORV-0412 Zürich 東京"
                                         << "ORV-0412 Zürich 東京";
}

void HistoryTest::deviceTextIsEscaped()
{
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QCOMPARE(printable(text), shown);
}

QTEST_GUILESS_MAIN(HistoryTest)
#include "tst_history.moc"
