#!/usr/bin/env python3
"""The cases of a GoogleTest program run in one process, each still a CTest test.

A program of independent cases pays its start (the sanitizers' runtime, the
program's own set-up) once instead of once a case. CTest sees three kinds
of test for such a program, all written at build time by `discover`:

- PROGRAM.AllCasesInOneProcess (`run`, the fixture's set-up): runs every
  case once, keeping the program's output, its JSON report and its exit
  status in a state folder.
- one test a case, named as GoogleTest names it (cmake/tavo_test_case.sh):
  the case's result as the run left it for that case (passed, failed with
  its output and failure text, skipped), or, when no current run holds it
  (the case was not reached, or the case is run without its fixture), the
  case run on its own.
- PROGRAM.ProcessEndsCleanly (`end`, the fixture's clean-up): fails when the
  process ended badly with no case to blame (a leak report at exit, a fault
  after the last case), and removes the state.

CTest pulls the set-up and the clean-up in when only some cases are asked for
(`ctest -R NAME`).
"""
import argparse
import json
import os
import shutil
import subprocess
import sys

RUN = "[ RUN      ] "
ENDS = {"[       OK ] ": "passed", "[  FAILED  ] ": "failed", "[  SKIPPED ] ": "skipped"}


def bracket(text):
    """A CMake bracket argument that holds text as it stands."""
    eq = ""
    while "]" + eq + "]" in text + "]":
        eq += "="
    return "[" + eq + "[" + text + "]" + eq + "]"


def list_cases(program, workdir):
    out = subprocess.run([program, "--gtest_list_tests"], cwd=workdir, capture_output=True, text=True, timeout=60)
    if out.returncode != 0:
        sys.exit(f"tavo_test_cases: {program} --gtest_list_tests ended with {out.returncode}:\n{out.stdout}{out.stderr}")
    cases, suite = [], None
    for line in out.stdout.splitlines():
        text = line.split("#", 1)[0].rstrip()
        if not text:
            continue
        if not line.startswith(" "):
            suite = text.rstrip(".")
        elif suite is not None:
            cases.append(f"{suite}.{text.strip()}")
    return cases


def disabled(case):
    return case.startswith("DISABLED_") or ".DISABLED_" in case


def case_name(case):
    """The CTest name, as gtest_discover_tests gives it."""
    return case.replace("DISABLED_", "") if disabled(case) else case


def case_properties(case, properties):
    properties = properties + ["SKIP_REGULAR_EXPRESSION", r"\[  SKIPPED \]"]
    return properties + ["DISABLED", "TRUE"] if disabled(case) else properties


def discover(a):
    cases = list_cases(a.program, a.workdir)
    common = ["LABELS", a.label, "WORKING_DIRECTORY", a.workdir, "ENVIRONMENT", f"TAVO_TEST_HANG_REPORT_S={a.hang_s}",
              "PROCESSORS", a.processors]
    script = [a.python, os.path.abspath(__file__)]
    lines = []

    def add(name, command, properties):
        lines.append(f"add_test({bracket(name)} {' '.join(bracket(c) for c in command)})")
        lines.append(f"set_tests_properties({bracket(name)} PROPERTIES {' '.join(bracket(str(p)) for p in properties)})")

    # TAVO_TEST_PROCESS_PER_CASE in CTest's environment: each case in a
    # process of its own, as a program without ONE_PROCESS runs (to see
    # whether a failure comes from what another case left behind).
    lines.append("if(DEFINED ENV{TAVO_TEST_PROCESS_PER_CASE})")
    for case in cases:
        add(case_name(case), [a.program, f"--gtest_filter={case}", "--gtest_also_run_disabled_tests"],
            case_properties(case, common + ["TIMEOUT", a.timeout]))
    lines.append("else()")
    fixture = a.name
    # The whole run's bound: each case keeps its own (the hang report ends
    # a case that hangs), so this only adds them up.
    add(f"{a.name}.AllCasesInOneProcess", script + ["run", "--state", a.state, "--", a.program],
        common + ["TIMEOUT", a.timeout * max(1, len(cases)), "FIXTURES_SETUP", fixture])
    for case in cases:
        add(case_name(case), ["/bin/sh", os.path.join(os.path.dirname(os.path.abspath(__file__)), "tavo_test_case.sh"),
                              result_stem(a.state, case), a.program, f"--gtest_filter={case}",
                              "--gtest_also_run_disabled_tests"],
            case_properties(case, common + ["TIMEOUT", a.timeout, "FIXTURES_REQUIRED", fixture]))
    add(f"{a.name}.ProcessEndsCleanly", script + ["end", "--state", a.state, "--", a.program],
        common + ["TIMEOUT", 60, "FIXTURES_CLEANUP", fixture])
    lines.append("endif()")
    text = "\n".join(lines) + "\n"
    old = None
    if os.path.exists(a.ctest_file):
        with open(a.ctest_file) as f:
            old = f.read()
    if old != text:
        with open(a.ctest_file, "w") as f:
            f.write(text)


def result_stem(state, case):
    """Where the run keeps one case's output and status (a name has no "+")."""
    return os.path.join(state, "cases", case.replace("/", "+"))


def paths(state):
    return {k: os.path.join(state, k) for k in ("log", "results.json", "status")}


def run(a):
    p = paths(a.state)
    clear(a.state)
    os.makedirs(a.state, exist_ok=True)
    with open(p["log"], "wb") as log:
        proc = subprocess.Popen(a.command + [f"--gtest_output=json:{p['results.json']}"], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
        for chunk in iter(lambda: proc.stdout.read1(65536), b""):
            log.write(chunk)
            log.flush()
            sys.stdout.buffer.write(chunk)
            sys.stdout.flush()
        status = proc.wait()
    with open(p["status"], "w") as f:
        f.write(f"{status}\n")
    write_results(a.state, status)
    # The cases and the clean-up judge this run; the set-up only made it.
    return 0


def clear(state):
    shutil.rmtree(state, ignore_errors=True)


def current_run(state, program):
    """The kept run's status, or None when there is none newer than the program."""
    p = paths(state)
    try:
        if os.path.getmtime(p["status"]) < os.path.getmtime(program):
            return None
        with open(p["status"]) as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return None


def read_log(state):
    with open(paths(state)["log"], "rb") as f:
        return f.read().decode("utf-8", "replace")


def log_cases(log):
    """Each case the console output shows started: {case: (outcome, its part of
    the log)}; outcome "unfinished" when the run ended in it."""
    found, case, start = {}, None, 0
    lines = log.splitlines(keepends=True)
    at = 0
    for line in lines:
        if line.startswith(RUN):
            if case is not None:
                found[case] = ("unfinished", log[start:at])
            case, start = line[len(RUN):].rstrip("\n"), at
        elif case is not None and line.startswith(("[----------]", "[==========]")):
            # The suite's or the program's summary: the case ended without
            # its line (a fault the framework caught), never to hold these.
            found[case] = ("unfinished", log[start:at])
            case = None
        elif case is not None:
            for mark, outcome in ENDS.items():
                # "NAME (N ms)", or "NAME, where GetParam() = ... (N ms)".
                if line.startswith((f"{mark}{case} (", f"{mark}{case}, where")):
                    found[case] = (outcome, log[start:at + len(line)])
                    case = None
                    break
        at += len(line)
    if case is not None:
        found[case] = ("unfinished", log[start:])
    return found


def json_outcomes(state):
    """{case: (outcome, failure texts)} from the JSON report ({} without one)."""
    try:
        with open(paths(state)["results.json"]) as f:
            report = json.load(f)
    except (OSError, ValueError):
        return {}
    found = {}
    for suite in report.get("testsuites", []):
        for test in suite.get("testsuite", []):
            if test.get("status") != "RUN":
                continue
            failures = [f.get("failure", "") for f in test.get("failures", [])]
            outcome = "failed" if failures else "skipped" if test.get("result") == "SKIPPED" else "passed"
            found[f"{test.get('classname')}.{test.get('name')}"] = (outcome, failures)
    return found


def case_result(json_found, log_found, case, status):
    """(exit status, output) of one case from this run, or None when the run
    did not reach it (it then runs on its own)."""
    outcome, failures = json_found.get(case, (None, []))
    logged, part = log_found.get(case, (None, ""))
    if outcome is None:
        outcome = logged
    if outcome is None:
        return None
    if outcome == "unfinished":
        return 1, part + f"tavo_test_cases: the program ended with {described(status)} during {case}\n"
    if outcome == "failed":
        # The console's part already holds the failures' texts.
        return 1, part if part else f"{case} failed:\n" + "\n".join(failures) + "\n"
    if outcome == "skipped" and "[  SKIPPED ]" not in part:
        part += f"[  SKIPPED ] {case}\n"
    return 0, part


def write_results(state, status):
    log_found = log_cases(read_log(state))
    json_found = json_outcomes(state)
    os.makedirs(os.path.join(state, "cases"), exist_ok=True)
    for case in set(log_found) | set(json_found):
        result = case_result(json_found, log_found, case, status)
        if result is None:
            continue
        stem = result_stem(state, case)
        with open(stem + ".out", "w") as f:
            f.write(result[1])
        # The status last: the case's test reads the output once it is there.
        with open(stem + ".status", "w") as f:
            f.write(f"{result[0]}\n")


def described(status):
    return f"signal {-status}" if status < 0 else f"status {status}"


def end(a):
    program = a.command[0]
    status = current_run(a.state, program)
    try:
        if status is None:
            print("tavo_test_cases: no run of the cases to check")
            return 0
        log = read_log(a.state)
        # What the process wrote after its last case: the sanitizers' leak
        # check and any fault in the program's own end.
        summary = log.rfind("\n[==========] ")
        tail = log[summary + 1:] if summary >= 0 else ""
        reported = any(mark in tail for mark in ("ERROR: LeakSanitizer", "ERROR: AddressSanitizer", "runtime error:"))
        blamed = [c for c, (outcome, _) in log_cases(log).items() if outcome in ("failed", "unfinished")]
        if status == 0 or (blamed and not reported):
            return 0
        print(tail if tail else log[-20000:])
        print(f"tavo_test_cases: the process of the cases ended with {described(status)}"
              f"{', a report after its last case' if reported else ' after every case passed'}")
        return 1
    finally:
        clear(a.state)


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="what", required=True)
    d = sub.add_parser("discover")
    for opt in ("program", "ctest-file", "name", "label", "workdir", "state", "python"):
        d.add_argument(f"--{opt}", required=True)
    d.add_argument("--timeout", type=int, required=True)
    d.add_argument("--hang-s", type=int, required=True)
    d.add_argument("--processors", type=int, required=True)
    for what in ("run", "end"):
        s = sub.add_parser(what)
        s.add_argument("--state", required=True)
        s.add_argument("command", nargs=argparse.REMAINDER)
    a = parser.parse_args()
    if a.what == "discover":
        return discover(a)
    if a.command and a.command[0] == "--":
        a.command = a.command[1:]
    return {"run": run, "end": end}[a.what](a)


if __name__ == "__main__":
    sys.exit(main())
