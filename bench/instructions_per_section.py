"""Instructions per section, counted by callgrind.

Runs generated scripts of two sizes (testcases of a setup, three test and a
cleanup section) in a fresh process under callgrind each, the root logger
at WARNING (or at INFO, where the engine's lines are written) with one
file handler; the difference of the two counts over the difference of the
section counts is what one more section costs, start-up left out (loading
the script is in it, as the script grows).
Counted instructions do not depend on how busy the machine is, so two
builds compare closely: run it with each environment's python.  Each
figure is counted in a temporary directory of its own, with a fixed hash
seed: an import that misses lists the current directory, whose contents
would otherwise change the count.

    python bench/instructions_per_section.py [--sizes 20 120] [--repeat 3] [--level INFO]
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
    logging.basicConfig(filename=sys.argv[2], level=sys.argv[3],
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


def instructions(folder, testcases, level):
    path = os.path.join(folder, f"s{testcases}.py")
    if not os.path.exists(path):
        with open(path, "w") as f:
            f.write(script(testcases))
    out = os.path.join(folder, f"cg.{testcases}.out")
    done = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                           sys.executable, "-c", CHILD, path, os.path.join(folder, "log"), level],
                          capture_output=True, text=True, cwd=folder, env=dict(os.environ, PYTHONHASHSEED="0"))
    found = re.search(r"Collected\s*:\s*(\d+)", done.stderr)
    if done.returncode or not found:
        raise SystemExit(done.stderr[-2000:])
    return int(found.group(1))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", type=int, nargs=2, default=[20, 120], help="the numbers of testcases of the two scripts")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--level", type=str.upper, default="WARNING", choices=["WARNING", "INFO"],
                        help="the root logger's level (default WARNING)")
    args = parser.parse_args()
    small, large = args.sizes
    figures = []
    for _ in range(args.repeat):
        # A folder of its own for each figure: runs in a folder that earlier
        # runs left their files in (bytecode, counts, logs) count up to 1 %
        # more or less per section, differently for each build.
        with tempfile.TemporaryDirectory() as folder:
            figures.append((instructions(folder, large, args.level) - instructions(folder, small, args.level))
                           / ((large - small) * 5))
    figures.sort()
    print("instructions per section at %s: median %.0f (%s)" % (args.level, figures[len(figures) // 2],
                                                              ", ".join("%.0f" % f for f in figures)))


if __name__ == "__main__":
    main()
