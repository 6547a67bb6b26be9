"""pytest plugin for CTest: a session in which every case was skipped ends
with SKIPPED_STATUS instead of 0, so that CTest (SKIP_RETURN_CODE) shows the
entry as skipped rather than passed. Loaded with -p skip_status."""

SKIPPED_STATUS = 77

_outcomes = {"passed": 0, "skipped": 0, "failed": 0}


def pytest_runtest_logreport(report):
    # A case counts as passed by its call; a skip or failure shows in any phase.
    if report.skipped:
        _outcomes["skipped"] += 1
    elif report.failed:
        _outcomes["failed"] += 1
    elif report.when == "call":
        _outcomes["passed"] += 1


def pytest_sessionfinish(session, exitstatus):
    if exitstatus == 0 and _outcomes["skipped"] and not _outcomes["passed"] and not _outcomes["failed"]:
        session.exitstatus = SKIPPED_STATUS
