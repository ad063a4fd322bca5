"""What zarn's BOINC scripts share: the project's folder, the names of work units and results,
and where a batch of work units keeps its manifest and files. Python standard library only.

A batch made by zarn-boinc-submit lives in the project's folder as zarn/BATCH/: units.json (the
manifest of zarn-split, each unit with its "wu_name"), unit-NNN/ (the unit's work file and, once
assimilated, its results.txt, or FAILED when BOINC gave it up) and the staged input files
BATCH_unit-NNN_worktodo.txt. A work unit is named BATCH_unit-NNN, a resubmitted one
BATCH_unit-NNN__A (A = 2, 3, ...); its results are WU_0, WU_1, ... with the output files
RESULT_0 (RESULT_rNNN_0 in newer BOINC versions).
"""

import json
import os
import re

WU_NAME = re.compile(r"([A-Za-z0-9_-]+?)_(unit-\d+)(?:__(\d+))?$")


def project_dir():
    """The BOINC project's folder, absolute, found as BOINC's own daemons find it (they run
    in its log_<host>/ folder): $BOINC_PROJECT_DIR, else the working folder or its parent,
    the first that holds config.xml. None when there is none."""
    env = os.environ.get("BOINC_PROJECT_DIR")
    for d in ([env] if env else [".", ".."]):
        if os.path.isfile(os.path.join(d, "config.xml")):
            return os.path.abspath(d)
    return None


def split_wu(wu):
    """(batch, unit folder name, attempt) of a work unit name, or None when it is not one
    of zarn-boinc-submit's."""
    m = WU_NAME.match(wu)
    if not m:
        return None
    return m.group(1), m.group(2), int(m.group(3) or 1)


def wu_of_output(path):
    """The work unit name of a result's output file (WU_R_0), or None."""
    m = re.match(r"(.+)_\d+(?:_r\d+)?_\d+$", os.path.basename(path))
    return m.group(1) if m else None


def batch_dir(project, batch):
    return os.path.join(project, "zarn", batch)


def load_manifest(project, batch):
    with open(os.path.join(batch_dir(project, batch), "units.json")) as f:
        return json.load(f)


def staged_work_file(project, wu):
    """The path of the work file a work unit was sent (its staged copy in the batch folder)."""
    batch, unit, _ = split_wu(wu)
    manifest = load_manifest(project, batch)
    return os.path.join(batch_dir(project, batch), "%s_%s" % (wu, manifest["work_file"]))
