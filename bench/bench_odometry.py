"""Call cost from Python of FusedOdometry.update, against the same step in pure Python over the
same IMU and kinematics objects and against the minimal pybind11 binding, in one run."""

import math
import os
import tempfile
import timeit

import zintra_bench_minimal
import zintra.hal as hal
import zintra.kinematics as kinematics
import zintra.velquist as velquist

N = 200_000
REPEAT = 15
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


def best(fn):
    return min(timeit.repeat(fn, number=N, repeat=REPEAT)) / N * 1e9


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
    candidates = {
        "zintra.velquist": best(lambda: native.update(0.01)),
        "minimal pybind11": best(lambda: floor.update(0.5, 0.01)),
        "pure Python": best(lambda: python.update(0.01)),
    }
    reference = candidates["minimal pybind11"]
    print("\nFusedOdometry.update(0.01) (ns per call; ratio to the minimal pybind11 binding)")
    for name, ns in candidates.items():
        print(f"  {name:<22} {ns:8.1f} ns  {ns / reference:5.2f}x")
    ratio = candidates["pure Python"] / candidates["zintra.velquist"]
    print(f"  pure Python / zintra.velquist: {ratio:.2f}x")


if __name__ == "__main__":
    main()
