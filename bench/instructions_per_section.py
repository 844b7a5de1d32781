"""Instructions per section at WARNING, counted by callgrind.

Runs generated scripts of two sizes (testcases of a setup, three test and a
cleanup section) in a fresh process under callgrind each, the root logger
at WARNING with one file handler; the difference of the two counts over
the difference of the section counts is what one more section costs,
start-up left out (loading the script is in it, as the script grows).
Counted instructions do not depend on how busy the machine is, so two
builds compare closely: run it with each environment's python.  Each
process runs in its own temporary directory, with a fixed hash seed: an
import that misses lists the current directory, whose size would
otherwise change the count.

    python bench/instructions_per_section.py [--sizes 20 120] [--repeat 3]
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import textwrap

CHILD = textwrap.dedent("""
    import logging, sys
    logging.basicConfig(filename=sys.argv[2], level=logging.WARNING,
                        format="%(levelname)s %(name)s: %(message)s")
    from korvel.trelvo import harness
    harness.run(sys.argv[1])
""")


def script(testcases):
    parts = ["from korvel.trelvo.sections import setup, test, cleanup",
             "from korvel.trelvo.testcase import Testcase", ""]
    for i in range(testcases):
        parts.append(textwrap.dedent(f"""
            class tc{i}(Testcase):
                @setup
                def s(self):
                    pass

                @test
                def a(self):
                    pass

                @test
                def b(self):
                    pass

                @test
                def c(self):
                    pass

                @cleanup
                def z(self):
                    pass
        """))
    return "\n".join(parts)


def instructions(folder, testcases):
    path = os.path.join(folder, f"s{testcases}.py")
    if not os.path.exists(path):
        with open(path, "w") as f:
            f.write(script(testcases))
    out = os.path.join(folder, f"cg.{testcases}.out")
    done = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                           sys.executable, "-c", CHILD, path, os.path.join(folder, "log")],
                          capture_output=True, text=True, cwd=folder, env=dict(os.environ, PYTHONHASHSEED="0"))
    found = re.search(r"Collected\s*:\s*(\d+)", done.stderr)
    if done.returncode or not found:
        raise SystemExit(done.stderr[-2000:])
    return int(found.group(1))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", type=int, nargs=2, default=[20, 120], help="the numbers of testcases of the two scripts")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    small, large = args.sizes
    with tempfile.TemporaryDirectory() as folder:
        figures = []
        for _ in range(args.repeat):
            figures.append((instructions(folder, large) - instructions(folder, small)) / ((large - small) * 5))
    figures.sort()
    print("instructions per section at WARNING: median %.0f (%s)" % (figures[len(figures) // 2],
                                                                   ", ".join("%.0f" % f for f in figures)))


if __name__ == "__main__":
    main()
