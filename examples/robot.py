"""A small robot program against the mock platform: a wheel-speed loop.

A PID controller with feedforward drives a first-order wheel model written here, and the loop
prints how the wheel speed follows a step in the target.
"""

import zintra.foundation as foundation


class WheelModel:
    """First-order wheel: speed approaches gain * command with a time constant."""

    def __init__(self, gain=0.1, time_constant=0.25):
        self.gain = gain
        self.time_constant = time_constant
        self.speed = 0.0

    def step(self, command, dt):
        self.speed += (self.gain * command - self.speed) * dt / self.time_constant
        return self.speed


def main():
    dt = 0.02
    target = 5.0  # rad/s
    wheel = WheelModel()
    pid = foundation.PidController(foundation.PidConfig(
        kp=4.0, ki=8.0, kd=0.05, integral_max=50.0, output_min=-100.0, output_max=100.0))
    feedforward = foundation.FeedforwardController(foundation.Feedforward(kS=0.5, kV=9.9, kA=0.0))

    print(f"{'t [s]':>6} {'target':>7} {'speed':>7} {'command':>8}")
    for i in range(51):
        error = target - wheel.speed
        command = feedforward.calculate(target) + pid.update(error, dt)
        command = max(-100.0, min(100.0, command))
        wheel.step(command, dt)
        if i % 5 == 0:
            print(f"{i * dt:6.2f} {target:7.2f} {wheel.speed:7.3f} {command:8.2f}")


if __name__ == "__main__":
    main()
