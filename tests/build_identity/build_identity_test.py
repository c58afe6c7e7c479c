#!/usr/bin/env python3
"""The build identity script: a build from a checkout names the tree's HEAD and no build number;
a release build's variables name all three; a tree without git history says so with zeros."""
import os
import subprocess
import sys
import tempfile

ROOT = sys.argv[1]
SCRIPT = os.path.join(ROOT, "cmake", "build_identity.cmake")


def run_script(out, source_dir, sha="", pipeline="", expect_ok=True):
    result = subprocess.run(
        ["cmake", f"-DOUT={out}", f"-DSOURCE_DIR={source_dir}", "-DVERSION=1.2.3-dev",
         f"-DSOURCE_SHA={sha}", f"-DPIPELINE_IID={pipeline}", "-P", SCRIPT],
        capture_output=True, text=True)
    if expect_ok and result.returncode != 0:
        raise AssertionError(f"the script failed: {result.stderr}")
    if not expect_ok and result.returncode == 0:
        raise AssertionError("the script accepted a bad value")
    return open(out).read() if expect_ok else ""


def defines(text):
    found = {}
    for line in text.splitlines():
        if line.startswith("#define "):
            _, name, value = line.split(" ", 2)
            found[name] = value
    return found


def git(folder, *args):
    env = dict(os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@example.test",
               GIT_COMMITTER_NAME="t", GIT_COMMITTER_EMAIL="t@example.test")
    return subprocess.run(["git", "-C", folder, *args], check=True, capture_output=True,
                          text=True, env=env).stdout.strip()


def main():
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        checkout = os.path.join(tmp, "checkout")
        os.mkdir(checkout)
        git(checkout, "init", "-q")
        git(checkout, "commit", "-q", "--allow-empty", "-m", "one")
        head = git(checkout, "rev-parse", "HEAD")
        plain = os.path.join(tmp, "plain")
        os.mkdir(plain)
        release_sha = "a84d8499961342b267f72f807ca14321ce1afda5"
        cases = [
            ("a checkout names its HEAD", checkout, "", "",
             {"TAVREL_BUILD_VERSION": f'"1.2.3-dev+{head[:9]}"', "TAVREL_BUILD_SOURCE_SHA": f'"{head}"',
              "TAVREL_BUILD_HAS_PIPELINE": "0"}),
            ("a release names all three", checkout, release_sha, "5504",
             {"TAVREL_BUILD_VERSION": '"1.2.3-dev+a84d84999"', "TAVREL_BUILD_SOURCE_SHA": f'"{release_sha}"',
              "TAVREL_BUILD_HAS_PIPELINE": "1", "TAVREL_BUILD_PIPELINE_IID": "5504ULL"}),
            ("no history: zeros", plain, "", "",
             {"TAVREL_BUILD_SOURCE_SHA": '"' + "0" * 40 + '"', "TAVREL_BUILD_HAS_PIPELINE": "0"}),
        ]
        for name, source, sha, pipeline, expected in cases:
            out = os.path.join(tmp, "identity.inc")
            if os.path.exists(out):
                os.remove(out)
            got = defines(run_script(out, source, sha, pipeline))
            for key, value in expected.items():
                if got.get(key) != value:
                    failures.append(f"{name}: {key} is {got.get(key)!r}, expected {value!r}")

        # A new commit is seen by the next build; an unchanged identity leaves the file alone, so
        # nothing is compiled again.
        out = os.path.join(tmp, "again.inc")
        run_script(out, checkout)
        before = os.stat(out).st_mtime_ns
        os.utime(out, ns=(before - 10**9, before - 10**9))
        stamp = os.stat(out).st_mtime_ns
        run_script(out, checkout)
        if os.stat(out).st_mtime_ns != stamp:
            failures.append("an unchanged identity rewrote the header")
        git(checkout, "commit", "-q", "--allow-empty", "-m", "two")
        newer = git(checkout, "rev-parse", "HEAD")
        if defines(run_script(out, checkout))["TAVREL_BUILD_SOURCE_SHA"] != f'"{newer}"':
            failures.append("a new commit was not taken")

        for name, sha, pipeline in [("a short commit", "abc", ""), ("a build number that is not a number", "", "12x"),
                                    ("a commit with a quote", 'a"' + "0" * 38, "")]:
            try:
                run_script(os.path.join(tmp, "bad.inc"), checkout, sha, pipeline, expect_ok=False)
            except AssertionError as error:
                failures.append(f"{name}: {error}")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
