"""Running a small program many times that exits while calls are in flight:
what the exit tests of the bridge and of KelmClient share."""
import concurrent.futures
import os
import subprocess
import sys

from sanitizer_reports import assert_no_sanitizer_report


def assert_every_exit_is_clean(source, arguments, pythonpath, runs=40):
    """Runs `source` under this interpreter `runs` times, three at a time, with
    the command-line arguments `arguments`, then a style ("closed" for odd
    runs, "open" for even ones) and the run's number (a seed). Every run must
    exit with status 0, print only "exiting", and report no fatal error and
    no sanitizer finding, even one printed as the process ended."""
    environment = dict(os.environ, PYTHONPATH=pythonpath)

    def probe(run_number):
        style = "closed" if run_number % 2 else "open"
        command = [sys.executable, "-c", source, *arguments, style, str(run_number)]
        return run_number, subprocess.run(command, capture_output=True, text=True, env=environment, timeout=60)

    with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
        for run_number, result in pool.map(probe, range(runs)):
            assert result.returncode == 0, (run_number, result.returncode, result.stderr[-2000:])
            assert result.stdout.strip() == "exiting", (run_number, result.stdout)
            assert "Fatal" not in result.stderr and "terminate" not in result.stderr, result.stderr[-2000:]
            assert_no_sanitizer_report(result.stderr)
