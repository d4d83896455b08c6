"""Cost from Python of a rejected _log_filtered call, against the standard library's logging
debug call on a disabled logger, measured in the same run."""

import logging
import os
import shutil
import tempfile

import rounds

PATH = "/work/main/python/corvex/step/motion/drive.py"


def main():
    # The first call starts logging, which writes its folder into the working directory.
    here = os.getcwd()
    scratch = tempfile.mkdtemp(prefix="zintra-bench-")
    os.chdir(scratch)
    import zintra.foundation as f

    # Same filters as the native benchmark: 8 package and 16 file filters, none matching.
    for package in ("corvex-motion", "corvex/step/arm", "mock/imu", "corvex-vision",
                    "models/fused", "corvex/step/drive", "mock/servo", "corvex-kinematics"):
        f.set_package_level(package, f.Level.trace)
    for i in range(16):
        f.set_file_level(f"File{i}", f.Level.trace)
    saved = os.dup(1)
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    try:
        f.initialize_logging()  # the start line stays off the table
    finally:
        os.dup2(saved, 1)
        os.close(null)
        os.close(saved)

    disabled = logging.getLogger("zintra.bench.disabled")
    disabled.setLevel(logging.WARNING)
    namespace = {"log": f._log_filtered, "level": f.Level.debug, "path": PATH,
                 "disabled": disabled}
    times = rounds.measure({
        "zintra.foundation._log_filtered": "log(level, path, 'message')",
        "logging.Logger.debug (disabled)": "disabled.debug('message')",
    }, namespace)
    rounds.table("rejected debug call from Python", times, "logging.Logger.debug (disabled)",
                 "disabled debug of logging")
    f.shutdown_logging()
    os.chdir(here)
    shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
