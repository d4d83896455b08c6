"""Call cost from Python of the controllers, against three floors measured in the same run."""

import math

import rounds
import zintra_bench_capi
import zintra_bench_minimal
import zintra.foundation as foundation


class PyPid:
    """The same PID step in pure Python."""

    def __init__(self, cfg):
        # Plain Python attributes, so the loop measures Python and not attribute bindings.
        self.c = type("Cfg", (), {k: getattr(cfg, k) for k in (
            "kp", "ki", "kd", "integral_max", "integral_deadband", "derivative_lpf_alpha",
            "output_min", "output_max")})()
        self.integral = self.prev = self.derivative = 0.0
        self.first = True

    def update(self, error, dt):
        c = self.c
        if dt <= 0.0:
            return 0.0
        p = c.kp * error
        if abs(error) > c.integral_deadband:
            v = error * dt + self.integral
            self.integral = c.integral_max if v > c.integral_max else (
                -c.integral_max if v < -c.integral_max else v)
        if self.first:
            self.first = False
            d = 0.0
        else:
            a = c.derivative_lpf_alpha
            a = 1.0 if a > 1.0 else (0.0 if a < 0.0 else a)
            self.derivative = ((error - self.prev) / dt) * a + (1.0 - a) * self.derivative
            d = self.derivative
        u = d * c.kd + ((c.ki * self.integral) + p)
        out = c.output_max if u > c.output_max else (c.output_min if u < c.output_min else u)
        self.prev = error
        return out


class PyFeedforward:
    def __init__(self, ks, kv, ka):
        self.ks, self.kv, self.ka = ks, kv, ka

    def calculate(self, velocity, acceleration=0.0):
        f = velocity * self.kv + acceleration * self.ka
        if velocity == 0.0:
            return f
        return math.copysign(1.0, velocity) * self.ks + f


def row(label, candidates):
    rounds.table(label, rounds.measure(candidates), "minimal pybind11",
                 "minimal pybind11 binding")


def main():
    pid = foundation.PidController(foundation.PidConfig())
    mpid = zintra_bench_minimal.PidController()
    ppid = PyPid(foundation.PidConfig())
    step = zintra_bench_capi.step
    row("PidController.update(0.5, 0.01)", {
        "zintra.foundation": lambda: pid.update(0.5, 0.01),
        "minimal pybind11": lambda: mpid.update(0.5, 0.01),
        "bare METH_FASTCALL": lambda: step(0.5, 0.01),
        "pure Python": lambda: ppid.update(0.5, 0.01),
    })
    ff = foundation.FeedforwardController(foundation.Feedforward(0.5, 2.0, 0.25))
    mff = zintra_bench_minimal.FeedforwardController()
    pff = PyFeedforward(0.5, 2.0, 0.25)
    row("FeedforwardController.calculate(1.0, 0.5)", {
        "zintra.foundation": lambda: ff.calculate(1.0, 0.5),
        "minimal pybind11": lambda: mff.calculate(1.0, 0.5),
        "bare METH_FASTCALL": lambda: step(0.5, 0.01),
        "pure Python": lambda: pff.calculate(1.0, 0.5),
    })


if __name__ == "__main__":
    main()
