"""`cmake --install` puts the package where /usr/bin/python3 finds it under the prefix, and the
installed copy works on its own: its module finds the installed library, not the build's."""

import glob
import json
import os
import subprocess
import sys

BUILD = os.environ["KVDA_BUILD_DIR"]
CMAKE = os.environ["KVDA_CMAKE_COMMAND"]

CHECK = r"""
import json, sys, kvda, kvda._kvda
print(json.dumps({"package": kvda.__file__, "module": kvda._kvda.__file__,
                  "maps": [l.split()[-1] for l in open("/proc/self/maps") if "libkvda" in l]}))
with kvda.Rack(sys.argv[1]) as rack:
    rack.divisor = 480
    rec = rack.read(frames=6400)
print(rec.slot(3).shape)
"""


def test_the_installed_package_imports_and_reads(sim, tmp_path):
    prefix = tmp_path / "prefix"
    done = subprocess.run([CMAKE, "--install", BUILD, "--prefix", str(prefix)],
                          capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stdout + done.stderr
    site, = glob.glob(str(prefix / "lib" / "python3.*" / "dist-packages"))
    assert sorted(os.listdir(os.path.join(site, "kvda")))[:2] == ["__init__.py", "__main__.py"]
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_LIBRARY_PATH")}
    env["PYTHONPATH"] = site
    run = subprocess.run([sys.executable, "-c", CHECK, sim.address], capture_output=True,
                         text=True, timeout=120, env=env, cwd=str(tmp_path))
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    where = json.loads(lines[0])
    assert where["package"].startswith(site) and where["module"].startswith(site)
    assert where["maps"] and all(m.startswith(str(prefix)) for m in where["maps"])
    assert lines[1] == "(1600, 4)"
