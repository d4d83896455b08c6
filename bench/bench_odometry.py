"""Call cost from Python of FusedOdometry.update, against the same step in pure Python over the
same IMU and kinematics objects and against the minimal pybind11 binding, in one run."""

import math
import os
import tempfile

import rounds
import zintra_bench_minimal
import zintra.hal as hal
import zintra.kinematics as kinematics
import zintra.velquist as velquist

TWO_PI = 6.283185307179586


def wrap_angle(a):
    r = math.fmod(a + math.pi, TWO_PI)
    if r < 0.0:
        r = r + TWO_PI
    return r - math.pi


class PyFusedOdometry:
    """The update step in Python, in doubles (no float narrowing), reaching the IMU and the model
    through their Python bindings."""

    def __init__(self, imu, model, config):
        self.imu, self.model = imu, model
        self.fusion = config.enable_accel_fusion
        self.trust = min(max(config.bemf_trust, 0.0), 1.0)
        self.x = self.y = self.path_length = 0.0
        self.initial = self.current = 0.0
        self.initialized = self.has_previous = False

    def update(self, dt):
        if dt <= 0.0:
            return
        imu = self.imu
        if not self.initialized:
            self.initial = self.current = imu.get_heading()
            self.initialized = True
        self.current = imu.get_heading()
        h = wrap_angle(wrap_angle(self.current - self.initial) + 0.0)
        model = self.model
        vx, vy = model.vx, model.vy
        s, c = math.sin(h), math.cos(h)
        wx = c * vx - s * vy
        wy = c * vy + s * vx
        if self.fusion and self.has_previous:
            ix, iy, _ = imu.get_integrated_velocity()
            a = self.trust
            wx = a * wx + (1.0 - a) * ix
            wy = a * wy + (1.0 - a) * iy
        self.has_previous = True
        self.path_length += math.sqrt(wx * wx + wy * wy) * dt
        self.x += dt * wx
        self.y += dt * wy


def main():
    # zintra.hal logs at exit, and logging writes under the working directory: keep that out of
    # the checkout that bench/run starts us in.
    os.chdir(tempfile.mkdtemp(prefix="zintra-bench-"))
    imu = hal.IMU()
    model = kinematics.ConstantKinematics(vx=0.3, vy=0.05)
    config = velquist.FusedOdometryConfig()
    native = velquist.FusedOdometry(imu, model, config)
    python = PyFusedOdometry(imu, model, config)
    floor = zintra_bench_minimal.PidController()
    native.update(0.01)
    python.update(0.01)
    times = rounds.measure({
        "zintra.velquist": lambda: native.update(0.01),
        "minimal pybind11": lambda: floor.update(0.5, 0.01),
        "pure Python": lambda: python.update(0.01),
    })
    rounds.table("FusedOdometry.update(0.01)", times, "minimal pybind11",
                 "minimal pybind11 binding")
    print(f"  pure Python / zintra.velquist: "
          f"{rounds.spread(times, 'pure Python', 'zintra.velquist')}")


if __name__ == "__main__":
    main()
