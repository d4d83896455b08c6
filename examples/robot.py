"""A small robot program against the mock platform.

It checks the platform, builds two drive motors, an IMU and a kinematics model, fuses them into
a pose estimate, and closes a forward-speed loop (PID plus feedforward) on a first-order drive
model written here. Each step prints the pose and the path length.
"""

import pathlib

import zintra.foundation as foundation
import zintra.hal as hal
import zintra.kinematics as kinematics
import zintra.velquist as velquist
from zintra.hal import platform


class DriveModel:
    """First-order drive: speed (m/s) approaches gain * command (%) with a time constant."""

    def __init__(self, gain=0.01, time_constant=0.2):
        self.gain = gain
        self.time_constant = time_constant
        self.speed = 0.0

    def step(self, command, dt):
        self.speed += (self.gain * command - self.speed) * dt / self.time_constant
        return self.speed


def log(level, message):
    # Filtered like native code: by this file's name and by fragments of its path.
    foundation._log_filtered(level, __file__, message)


def main():
    # zintra.foundation's filters: lines logged from this program's folder pass from info up, any
    # other line logged through zintra.foundation from warnings up. zintra.hal and
    # zintra.velquist filter their own lines, out of reach of these calls: their info lines
    # (p.Motor, h.Platform) still show.
    foundation.set_global_level(foundation.Level.warn)
    foundation.set_package_level(pathlib.Path(__file__).parent.name, foundation.Level.info)

    platform.Platform.require_healthy()
    log(foundation.Level.info, "platform healthy")

    left = hal.Motor(0)
    right = hal.Motor(1, inverted=True)
    imu = hal.IMU()
    model = kinematics.ConstantKinematics()
    odometry = velquist.FusedOdometry(imu, model, velquist.FusedOdometryConfig(
        enable_accel_fusion=False))

    dt = 0.05
    target = 0.3  # m/s
    drive = DriveModel()
    pid = foundation.PidController(foundation.PidConfig(
        kp=40.0, ki=20.0, integral_max=0.5, integral_deadband=0.001,
        output_min=-100.0, output_max=100.0))
    feedforward = foundation.FeedforwardController(foundation.Feedforward(0.0, 100.0, 0.0))

    print(f"{'t [s]':>6} {'cmd %':>6} {'v [m/s]':>8} {'x [m]':>8} {'y [m]':>8} {'path [m]':>9}")
    for i in range(41):
        command = feedforward.calculate(target) + pid.update(target - drive.speed, dt)
        command = max(-100.0, min(100.0, command))
        percent = round(command)  # the motors take whole percent
        left.set_speed(percent)
        right.set_speed(percent)
        model.vx = drive.step(command, dt)
        odometry.update(dt)
        if i % 4 == 0:
            pose = odometry.get_pose()
            x, y, _ = pose.position
            print(f"{i * dt:6.2f} {percent:6d} {model.vx:8.3f} {x:8.3f} {y:8.3f} "
                  f"{odometry.get_path_length():9.3f}")
    log(foundation.Level.info, f"drove {odometry.get_path_length():.3f} m")
    hal.Motor.disable_all()


if __name__ == "__main__":
    main()
