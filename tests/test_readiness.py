"""Readiness against private CUPS schedulers: one as the scheduler asked, a
second serving as the IPP printer of a queue of the first, the hold backend
for conditions, a listener that never answers, and no libcups at all."""

import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from unittest import mock

from private_scheduler import PrivateScheduler, SilentListener, require_scheduler
from support import STAGE, Namespace, extension_path, require, run_child

from vellomar.printing.cups import __main__ as diagnostic
from vellomar.printing.cups.call import Timeouts
from vellomar.printing.cups.readiness import (BAD_DEFAULT, BLOCKING, INFORMATION, JOBS_QUEUED,
                                              NO_DESTINATION, NO_IPP_CLIENT, NONE_ACCEPTING,
                                              NONE_ENABLED, PRINTER_CONDITION,
                                              PRINTER_UNREACHABLE, PRINTER_WARNING,
                                              SCHEDULER_NO_ANSWER, SCHEDULER_NOT_RUNNING,
                                              WARNING, check_readiness, sanitize)

# Every control character that may reach a terminal: C0, DEL and C1.
RAW_CONTROLS = {chr(c) for c in list(range(0x20)) + list(range(0x7F, 0xA0))} - {"\n"}


def kinds(problems):
    return [problem.kind for problem in problems]


def stand_in(query_limit, job_limit=None):
    """The setup module, with other time limits (the job limit: by default
    the query limit)."""
    timeouts = Timeouts(query_limit, job_limit or query_limit)
    return Namespace(is_available=lambda: (True, ""),
                     setup=lambda: {"env": {}, "timeout": timeouts})


def run_diagnostic(*args):
    """The diagnostic as a user runs it: (exit status, its output)."""
    env = dict(os.environ, PYTHONPATH=STAGE)
    done = subprocess.run([sys.executable, "-m", "vellomar.printing.cups", *args], env=env,
                          cwd="/", stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=120)
    out = done.stdout.decode("utf-8")  # strict: a lone surrogate would fail here
    return done.returncode, json.loads(out) if "--json" in args else out


class ReasonsAndTextTest(unittest.TestCase):
    def test_sanitizer_escapes_what_breaks_terminals_and_streams(self):
        hostile = "a\x1b]0;t\x07\x1b[2J\x9b\u202ex\u2066\udc80\ud800b\tc"
        self.assertEqual(sanitize(hostile),
                         "a\\x1b]0;t\\x07\\x1b[2J\\x9b\\u202ex\\u2066\\x80\\ud800b\\x09c")
        kept = "A\xa0B C\u2028D \u3000ü"
        self.assertEqual(sanitize(kept), kept)
        sanitize(hostile).encode("utf-8")  # strict


class SchedulerTest(unittest.TestCase):
    """One private scheduler asked by the client, and a second one whose
    queue serves as an IPP printer."""

    @classmethod
    def setUpClass(cls):
        extension_path()
        require_scheduler()
        cls.cupsd = PrivateScheduler()
        cls.addClassCleanup(cls.cupsd.close)
        cls.cupsd.start()

    def setUp(self):
        environ = mock.patch.dict(os.environ, self.cupsd.environ(), clear=True)
        environ.start()
        self.addCleanup(environ.stop)

    def queue(self, name, uri="file:///dev/null"):
        self.cupsd.add_queue(name, uri)
        self.addCleanup(self.cupsd.admin, "lpadmin", "-x", name)

    def second_scheduler(self):
        printer = PrivateScheduler()
        self.addCleanup(printer.close)
        printer.start()
        return printer

    def test_states_names_and_the_default(self):
        readiness = check_readiness()
        self.assertEqual((readiness.scheduler.running, readiness.scheduler.address),
                         (True, self.cupsd.server))
        self.assertEqual((readiness.destinations, readiness.ready, kinds(readiness.problems)),
                         ((), False, [NO_DESTINATION]))

        spaced, separated, stopped = "A\xa0B", "C\u2028D", "S\xa0T"
        for name in (spaced, separated, stopped, "office"):
            self.queue(name)
        escapes = "\x1b]0;owned\x07\x1b[2J\x9b paper"
        self.cupsd.admin("cupsdisable", "-r", escapes, stopped)
        self.cupsd.admin("lpadmin", "-d", "office")
        readiness = check_readiness()
        by_name = {d.name: d for d in readiness.destinations}
        self.assertEqual(set(by_name), {spaced, separated, stopped, "office"})
        self.assertEqual((by_name[stopped].enabled, by_name[stopped].message,
                          [r.keyword for r in by_name[stopped].blocking]),
                         (False, escapes, ["paused"]))
        self.assertEqual((readiness.ready, readiness.problems), (True, ()))
        self.assertTrue(by_name["office"].default and by_name[spaced].ready)

        # Text and JSON carry the names exactly, and nothing raw to a terminal.
        status, text = run_diagnostic("--no-printer-check")
        self.assertEqual(status, 0)
        self.assertIn(spaced, text)
        self.assertIn(separated, text)
        self.assertIn("\\x1b]0;owned\\x07\\x1b[2J\\x9b paper", text)
        self.assertFalse(RAW_CONTROLS & set(text))
        status, report = run_diagnostic("--json", "--no-printer-check")
        self.assertEqual((status, report["schema"]), (0, 3))
        self.assertIn(separated, [d["name"] for d in report["destinations"]])

        # lp without -d would hold its job at a stopped default.
        with mock.patch.dict(os.environ, PRINTER=stopped):
            readiness = check_readiness()
        self.assertEqual((readiness.ready, kinds(readiness.problems)), (False, [BAD_DEFAULT]))
        self.assertTrue(readiness.problems[0].advice.startswith("`cupsenable '%s'`" % stopped))
        for named in ({"PRINTER": "gone"}, {"LPDEST": ""}):  # lp counts an empty one too
            with mock.patch.dict(os.environ, named):
                readiness = check_readiness()
            self.assertEqual((readiness.ready, kinds(readiness.problems)), (False, [BAD_DEFAULT]))

        for name in (spaced, separated, "office"):
            self.cupsd.admin("cupsreject", name)
        readiness = check_readiness()
        self.assertEqual((readiness.ready, kinds(readiness.problems)),
                         (False, [BAD_DEFAULT, NONE_ACCEPTING, NONE_ENABLED]))

    def test_printer_condition_reachability_and_jobs(self):
        printer = self.second_scheduler()
        printer.hold_condition("qb", ["media-empty-error"], keep=True)
        self.queue("qa", printer.uri("qb"))
        self.queue("other", "ipp://who:secret@127.0.0.1:9/ipp/print")
        self.cupsd.admin("lpadmin", "-d", "qa")

        # The scheduler says idle; the printer itself says otherwise.
        status, report = run_diagnostic("--json")
        qa = next(d for d in report["destinations"] if d["name"] == "qa")
        self.assertEqual((status, report["ready"], qa["state"], qa["ready"]),
                         (3, False, "idle", False))
        self.assertIn({"keyword": "media-empty-error", "severity": "blocking"},
                      qa["printer"]["reasons"])
        problem = next(p for p in report["problems"] if p["destination"] == "qa")
        self.assertEqual((problem["kind"], problem["advice"]),
                         (PRINTER_CONDITION, "load paper into qa"))
        self.assertIn("media-empty-error", problem["message"])
        self.assertNotIn("secret", json.dumps(report))
        other = next(d for d in report["destinations"] if d["name"] == "other")
        self.assertEqual((other["device_uri"], other["printer"]["reachable"]),
                         ("ipp://127.0.0.1:9/ipp/print", False))

        # Without the printer checks the condition cannot be seen.
        readiness = check_readiness(check_printers=False)
        self.assertTrue(readiness.ready)

        printer.stop()
        status, report = run_diagnostic("--json")
        self.assertEqual((status, [(p["kind"], p["destination"]) for p in report["problems"]]),
                         (3, [(PRINTER_UNREACHABLE, "qa"), (PRINTER_UNREACHABLE, "other")]))
        self.assertIn("cannot be reached", report["problems"][0]["message"])

        printer.start()
        printer.clear_condition("qb")
        # The printer itself refuses jobs: a job sent to qa would never get there.
        printer.admin("cupsreject", "qb")
        readiness = check_readiness()
        qa = next(d for d in readiness.destinations if d.name == "qa")
        self.assertEqual((qa.ready, qa.printer.accepting), (False, False))
        self.assertIn("refuses jobs", " ".join(p.message for p in readiness.problems))
        printer.admin("cupsaccept", "qb")
        self.cupsd.admin("cupsdisable", "other")
        self.cupsd.queue_jobs("other", 3)
        status, report = run_diagnostic("--json")
        self.assertEqual((status, report["problems"]), (0, []))
        waiting = [w for w in report["warnings"] if w["kind"] == JOBS_QUEUED]
        self.assertEqual([(w["destination"], w["message"]) for w in waiting],
                         [("other", "3 jobs are waiting at other")])
        self.cupsd.admin("cancel", "-a", "other")

    def test_conditions_the_scheduler_reports(self):
        self.cupsd.hold_condition("jammed", ["media-jam-error", "toner-low-warning"])
        self.addCleanup(self.cupsd.admin, "lpadmin", "-x", "jammed")
        self.addCleanup(self.cupsd.admin, "cancel", "-a", "jammed")
        readiness = check_readiness(check_printers=False)
        jammed = next(d for d in readiness.destinations if d.name == "jammed")
        self.assertEqual((jammed.ready, jammed.queued_jobs), (False, 1))
        self.assertEqual(kinds(readiness.problems), [PRINTER_CONDITION])
        self.assertEqual(readiness.problems[0].advice, "clear the paper jam in jammed")
        # The job is being printed: it does not wait.
        self.assertEqual(kinds(readiness.warnings), [PRINTER_WARNING])

    def test_the_default_is_what_lpstat_names_and_lp_prints_to(self):
        from vellomar.printing.cups import ipp
        for name in ("office", "other", "third"):
            self.queue(name)
        home, root = tempfile.mkdtemp(), tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, home, True)
        self.addCleanup(shutil.rmtree, root, True)
        os.mkdir(os.path.join(home, ".cups"))
        os.environ.update(HOME=home, CUPS_SERVERROOT=root)

        def lpoptions(where, text):
            path = os.path.join(home, ".cups", "lpoptions") if where == "user" else \
                os.path.join(root, "lpoptions")
            with open(path, "w") as f:
                f.write(text)

        def run(*command):  # as a user runs it, PRINTER and LPDEST included
            from private_scheduler import tool
            done = subprocess.run([tool(command[0]), *command[1:]], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  env=dict(os.environ, LANG="C", LC_ALL="C"),
                                  universal_newlines=True, timeout=30)
            return done.returncode, done.stdout

        def lp_picks():
            status, out = run("lp", "-H", "hold", self.cupsd.document)
            if status != 0:
                return None
            queue = re.search(r"request id is (.*)-\d+ \(", out).group(1)
            self.cupsd.admin("cancel", "-a", queue)
            return queue

        # The scheduler has no default until the second case.
        cases = [({}, "", ""), ({}, "", ""), ({"PRINTER": "other"}, "", ""),
                 ({"PRINTER": "other", "LPDEST": "third"}, "", ""),
                 ({"PRINTER": "lp"}, "", ""), ({"PRINTER": "OTHER"}, "", ""),
                 ({}, "# a comment\nDefault other/draft extra\n", ""),
                 ({}, "Default /nameless\n", "default third\n"),
                 ({"PRINTER": "gone"}, "", ""), ({}, "Default gone\n", "")]
        for number, (variables, user, system) in enumerate(cases):
            with self.subTest(variables=variables, user=user, system=system):
                lpoptions("user", user)
                lpoptions("system", system)
                if number == 1:
                    self.cupsd.admin("lpadmin", "-d", "office")
                with mock.patch.dict(os.environ, variables):
                    answer = ipp.query_scheduler(30, False)
                    shown = run("lpstat", "-d")[1].strip()
                    picked = lp_picks()
                named = re.fullmatch(r"system default destination: (\S+)", shown)
                self.assertEqual(answer["default"], named.group(1) if named else None,
                                 "lpstat -d: %s" % shown)
                self.assertEqual(picked, answer["default"].split("/")[0]
                                 if answer["default"] else None)
                self.assertEqual((answer["default_known"], answer["connections"]), (True, 1))
                if not named:
                    self.assertTrue(answer["default_error"].endswith("."), answer)

    def test_classes_and_placeholder_names(self):
        self.queue("member")
        self.cupsd.admin("lpadmin", "-p", "member", "-c", "team")
        self.addCleanup(self.cupsd.admin, "lpadmin", "-x", "team")
        self.cupsd.admin("cupsenable", "team")
        self.cupsd.admin("cupsaccept", "team")
        self.cupsd.admin("cupsdisable", "member")
        readiness = check_readiness()
        team = next(d for d in readiness.destinations if d.name == "team")
        # The class takes jobs, but none of its printers will print them.
        self.assertEqual((team.enabled, team.accepting, team.members, team.ready),
                         (True, True, ("member",), False))
        self.assertFalse(readiness.ready)
        self.cupsd.admin("cupsenable", "member")
        self.assertTrue(check_readiness().ready)
        with mock.patch.dict(os.environ, PRINTER="lp"):  # names nothing, for lp too
            self.assertEqual(check_readiness().problems, ())

    def test_a_stale_reason_yields_to_the_printers_own_answer(self):
        # The scheduler keeps what a backend last relayed, through a change
        # of device; the printer, asked now, has no condition.
        printer = self.second_scheduler()
        printer.add_queue("fine")
        self.cupsd.leave_condition("stale", ["media-empty-error"])
        self.addCleanup(self.cupsd.admin, "lpadmin", "-x", "stale")
        readiness = check_readiness()
        self.assertEqual((readiness.ready, kinds(readiness.problems)), (False, [PRINTER_CONDITION]))
        # A connection that something accepts tells nothing of the paper.
        listening = socket.socket()
        self.addCleanup(listening.close)
        listening.bind(("127.0.0.1", 0))
        listening.listen(8)
        self.cupsd.admin("lpadmin", "-p", "stale", "-v",
                         "socket://127.0.0.1:%d" % listening.getsockname()[1])
        readiness = check_readiness()
        self.assertEqual((readiness.destinations[0].printer.reachable, readiness.ready),
                         (True, False))
        self.cupsd.admin("lpadmin", "-p", "stale", "-v", printer.uri("fine"))
        readiness = check_readiness()
        stale = readiness.destinations[0]
        self.assertEqual(([r.keyword for r in stale.reasons], stale.printer.reachable,
                          readiness.ready), (["media-empty-error"], True, True))

    def test_server_follows_the_environment_and_a_stopped_scheduler(self):
        other = self.second_scheduler()
        self.queue("here")
        other.add_queue("there")
        names = []
        for server in (self.cupsd.server, other.server, self.cupsd.server):
            os.environ["CUPS_SERVER"] = server
            names.append([d.name for d in check_readiness().destinations])
        self.assertEqual(names, [["here"], ["there"], ["here"]])

        other.stop()
        os.environ["CUPS_SERVER"] = other.server
        readiness = check_readiness()
        self.assertEqual((readiness.scheduler.ok, readiness.scheduler.running,
                          kinds(readiness.problems)), (False, False, [SCHEDULER_NOT_RUNNING]))
        self.assertIn(other.server, readiness.problems[0].advice)

    def test_one_destination(self):
        for name in ("solo", "m1", "m2", "other"):
            self.queue(name)
        for member in ("m1", "m2"):
            self.cupsd.admin("lpadmin", "-p", member, "-c", "team")
        self.addCleanup(self.cupsd.admin, "lpadmin", "-x", "team")
        self.cupsd.admin("cupsenable", "team")
        self.cupsd.admin("cupsaccept", "team")
        self.cupsd.admin("cupsdisable", "other")
        # Only what was asked about is in the answer: a class with its printers.
        readiness = check_readiness(destination="solo/draft")
        self.assertEqual(([d.name for d in readiness.destinations], readiness.ready),
                         (["solo"], True))
        readiness = check_readiness(destination="team")
        self.assertEqual(([d.name for d in readiness.destinations], readiness.ready),
                         (["team", "m1", "m2"], True))
        readiness = check_readiness(destination="other")
        self.assertEqual((readiness.ready, kinds(readiness.problems),
                          readiness.problems[0].advice),
                         (False, ["not-taking-jobs"], "`cupsenable other`"))
        for name in ("nowhere", "/", "q\x00x", "q" * 200):
            readiness = check_readiness(destination=name)
            self.assertEqual((readiness.ready, kinds(readiness.problems)),
                             (False, ["unknown-destination"]), name)
        status, report = run_diagnostic("--json", "-d", "other")
        self.assertEqual((status, report["asked_for"], report["ready"]), (3, "other", False))
        with self.assertRaises(TypeError):
            check_readiness(destination=False)

    def test_many_threads_at_once(self):
        for i in range(3):
            self.queue("t%d" % i)
        results, errors = [], []

        def ask():
            try:
                for _ in range(10):
                    results.append(sorted(d.name for d in check_readiness().destinations))
            except Exception as error:  # pragma: no cover - reported below
                errors.append(error)
        threads = [threading.Thread(target=ask) for _ in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(120)
        self.assertEqual((errors, len(results)), ([], 80))
        self.assertEqual({tuple(r) for r in results}, {("t0", "t1", "t2")})


class UnderMemoryChecksTest(unittest.TestCase):
    """The IPP client's every path, without time bounds of its own to assert,
    so that the sanitizers and valgrind run it too."""

    def test_answers_and_failures(self):
        extension_path()
        from private_scheduler import TOOLS, tool
        require([name for name in TOOLS if not tool(name)], "no CUPS scheduler to test against",
                "Debian's cups-daemon and cups-client", "IPP client tests")
        from vellomar.printing.cups import ipp
        cupsd = PrivateScheduler()
        self.addCleanup(cupsd.close)
        cupsd.start()
        cupsd.add_queue("file")
        cupsd.add_queue("nothing-listens", "ipp://who:pw@127.0.0.1:9/ipp/print")
        cupsd.add_queue("socket", "socket://127.0.0.1:9")
        cupsd.add_queue("itself", cupsd.uri("file"))
        with mock.patch.dict(os.environ, cupsd.environ(), clear=True):
            answer = ipp.query_scheduler(60)
            with self.assertRaises(ConnectionRefusedError):
                os.environ["CUPS_SERVER"] = "127.0.0.1:9"
                ipp.query_scheduler(60)
            with SilentListener() as silent:
                os.environ["CUPS_SERVER"] = silent.server
                with self.assertRaises(TimeoutError):
                    ipp.query_scheduler(0.2)
        devices = {p["name"]: (p["device_uri"], p["device"]) for p in answer["printers"]}
        self.assertEqual(devices["file"][1]["why"], "scheme")
        self.assertEqual(devices["nothing-listens"][0], "ipp://127.0.0.1:9/ipp/print")
        self.assertEqual([devices[name][1]["reachable"] for name in ("nothing-listens", "socket")],
                         [False, False])
        self.assertEqual((devices["itself"][1]["reachable"], devices["itself"][1]["state"]),
                         (True, 3))
        with self.assertRaises(ValueError):
            ipp.query_scheduler(float("nan"))


@unittest.skipUnless(hasattr(sys, "gettotalrefcount"),
                     "needs a debug build of CPython (sys.gettotalrefcount)")
class IppLeakTest(unittest.TestCase):
    def test_no_path_leaks(self):
        extension_path()
        require_scheduler()
        from test_leaks import batch_deltas
        from vellomar.printing.cups import ipp
        cupsd = PrivateScheduler()
        self.addCleanup(cupsd.close)
        cupsd.start()
        cupsd.add_queue("file")
        cupsd.add_queue("refused", "ipp://u:p@127.0.0.1:9/ipp/print")
        cupsd.add_queue("itself", cupsd.uri("file"))
        # Connections wait in the backlog, never accepted: a listener that
        # kept them would grow by a socket object each call.
        silent = socket.socket()
        self.addCleanup(silent.close)
        silent.bind(("127.0.0.1", 0))
        silent.listen(128)
        silent_server = "127.0.0.1:%d" % silent.getsockname()[1]

        def at(server, *args):
            def call():
                os.environ["CUPS_SERVER"] = server
                try:
                    ipp.query_scheduler(*args)
                except OSError:
                    pass
            return call
        with mock.patch.dict(os.environ, cupsd.environ(), clear=True):
            for what, operation in (("answer with printers", at(cupsd.server, 30)),
                                    ("answer alone", at(cupsd.server, 30, False)),
                                    ("refused", at("127.0.0.1:9", 30)),
                                    ("no answer", at(silent_server, 0.02))):
                refs, blocks = batch_deltas(operation, calls=10)
                self.assertFalse(all(d >= 1 for d in refs) or all(d >= 1 for d in blocks),
                                 "%s grew in every batch: references %s, blocks %s"
                                 % (what, refs, blocks))


class SubinterpreterTest(unittest.TestCase):
    def test_works_in_another_interpreter(self):
        extension_path()
        got = run_child(self, r'''
            import os, tempfile
            try:
                import _interpreters as interpreters
            except ImportError:
                import _xxsubinterpreters as interpreters
            os.environ["CUPS_SERVER"] = "127.0.0.1:9"
            code = "\n".join([
                "from vellomar.printing.cups import ipp",
                "try:",
                "    ipp.query_scheduler(5)",
                "    result = 'answered'",
                "except OSError as e:",
                "    result = type(e).__name__",
                "with open(%r, 'w') as f:",
                "    f.write(result)"])
            out = tempfile.mktemp()
            exec(code % out)
            interp = interpreters.create()
            interpreters.run_string(interp, code % out)
            interpreters.destroy(interp)
            with open(out) as f:
                report(result=f.read())
            os.unlink(out)
        ''', STAGE)
        self.assertEqual(got["result"], "ConnectionRefusedError")


class SilentSchedulerTest(unittest.TestCase):
    def test_a_scheduler_that_never_answers_costs_one_limit(self):
        extension_path()
        with SilentListener() as silent, mock.patch.dict(os.environ, CUPS_SERVER=silent.server):
            started = time.monotonic()
            readiness = check_readiness(setup_module=stand_in(0.5))
            took = time.monotonic() - started
        self.assertEqual(kinds(readiness.problems), [SCHEDULER_NO_ANSWER])
        self.assertIn("does not answer within 0.5 s", readiness.problems[0].message)
        # It took the connection: whether it runs is not known.
        self.assertEqual((readiness.scheduler.ok, readiness.scheduler.running), (False, None))
        # Room for a loaded machine, far below a hang.
        self.assertLess(took, 10)


class WithoutLibcupsTest(unittest.TestCase):
    def test_setup_imports_and_readiness_names_the_package(self):
        extension_path()
        library = next((path for path in ("/usr/lib/x86_64-linux-gnu/libcups.so.2",
                                          "/lib/x86_64-linux-gnu/libcups.so.2")
                        if os.path.exists(path)), None)
        unshare = shutil.which("unshare")
        if os.geteuid() != 0 or not unshare or not library:
            require(["root and unshare"], "cannot hide libcups from a child",
                    "running as root with util-linux", "no-libcups test")
        code = ("from vellomar.printing.cups import setup, readiness, call; "
                "import types; s = types.SimpleNamespace(is_available=lambda: (True, ''), "
                "setup=lambda: {'timeout': call.Timeouts(3, 10)}); "
                "r = readiness.check_readiness(setup_module=s); "
                "print(setup.is_available()[0] in (True, False), r.problems[0].kind, "
                "r.problems[0].advice)")
        # A mount namespace of its own hides the library from this child alone.
        done = subprocess.run(
            [unshare, "-m", "sh", "-c", 'mount --bind /dev/null "$0" && exec "$@"', library,
             sys.executable, "-c", code],
            env=dict(os.environ, PYTHONPATH=STAGE), cwd="/", stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("True %s" % NO_IPP_CLIENT, done.stdout)
        self.assertIn("apt-get install libcups2", done.stdout)


class DiagnosticTextTest(unittest.TestCase):
    def test_every_outside_text_is_escaped(self):
        hostile = "q\x1b[2J\u202e"
        report = diagnostic._sanitized({
            "schema": 3, "available": {"usable": True, "reason": ""},
            "cups_config": {"ok": False, "error": "bad\x07"},
            "settings": {"ok": False, "error": "x"},
            "scheduler": {"ok": True, "running": True, "server": "s\x9b", "address": ""},
            "destinations": [{"name": hostile, "default": True, "enabled": True,
                              "accepting": True, "state": "idle", "message": "m\x1b",
                              "ready": False, "queued_jobs": 0,
                              "reasons": [{"keyword": "k\x1b", "severity": "blocking"}],
                              "printer": {"checked": True, "reachable": True, "state": "idle",
                                          "reasons": [], "message": "p\udc9b"}}],
            "ready": False, "problems": [{"kind": "k", "message": hostile, "advice": "a"}],
            "warnings": []})
        text = diagnostic.format_text(report)
        self.assertFalse(RAW_CONTROLS & set(text))
        text.encode("utf-8")
        self.assertIn("q\\x1b[2J\\u202e", text)
