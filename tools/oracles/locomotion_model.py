#!/usr/bin/python3
"""Single-precision model of the player's movement step, written from the stepping rules
(every operation rounded to float32 in the written order, no fused multiply-add): a jump
from the floor with forward held at yaw 0, traced step by step until a few steps after
landing; and, with the argument "walk", level walks at oblique orientations, the
direction taken from the orientation's yaw through the math model's own arctangent and
the C library's single-precision sine and cosine. Prints JSON for
tests/common/simulation/locomotion_test.cpp.

    python3 tools/oracles/locomotion_model.py [walk]
"""
import ctypes
import ctypes.util
import json
import struct
import sys

import float32_math_model as m

MOVE_SPEED = 6.0
JUMP_SPEED = 8.0
GRAVITY = 24.0


def f(x):
    return struct.unpack('<f', struct.pack('<f', x))[0]


def bits(x):
    return struct.unpack('<I', struct.pack('<f', x))[0]


EYE_HEIGHT = f(1.65)  # the floor holds the eye here


def step(state, forward, jump, dt):
    """One movement step; at yaw 0 forward is +Z and right is +X (its z part is -0)."""
    x, y, z, v = state
    if forward:
        # Planar intent (0, 1) has length 1: the scale is exactly 1.
        step_length = f(MOVE_SPEED * dt)
        x = f(x + f(f(f(0.0 * 1.0) + f(1.0 * 0.0)) * step_length))
        z = f(z + f(f(f(1.0 * 1.0) + f(-0.0 * 0.0)) * step_length))
    grounded = y <= EYE_HEIGHT and v <= 0.0
    if jump and grounded:
        v = JUMP_SPEED
    v = f(v - f(GRAVITY * dt))
    y = f(y + f(v * dt))
    if y < EYE_HEIGHT:
        y = EYE_HEIGHT
        if v < 0.0:
            v = 0.0
    return x, y, z, v


def trace(dt, hold_jump):
    """Jump on the first step (or on every step when `hold_jump`), forward held throughout."""
    state = (0.0, EYE_HEIGHT, 0.0, 0.0)
    steps = []
    landed_at = None
    for n in range(1, 400):
        state = step(state, True, hold_jump or n == 1, dt)
        steps.append({"x": bits(state[0]), "y": bits(state[1]), "z": bits(state[2]), "v": bits(state[3])})
        if landed_at is None and n > 1 and state[1] == EYE_HEIGHT:
            landed_at = n
        if landed_at is not None and n >= landed_at + 3:
            break
    apex = max(struct.unpack('<f', struct.pack('<I', s["y"]))[0] for s in steps)
    return {"dt": bits(dt), "hold_jump": hold_jump, "landed_at": landed_at, "apex": bits(f(apex)), "steps": steps}


_libm = ctypes.CDLL(ctypes.util.find_library("m"))
for _name in ("sinf", "cosf"):
    getattr(_libm, _name).restype = ctypes.c_float
    getattr(_libm, _name).argtypes = [ctypes.c_float]


def walk_step(x, z, orientation, keys, dt):
    """The planar part of a step: intent, its length, then (f.x m_z + r.x m_x) * step."""
    forward, back, left, right = keys
    mz = 1.0 if forward else 0.0
    mx = 0.0
    if back:
        mz = m.sub(mz, 1.0)
    if right:
        mx = m.add(mx, 1.0)
    if left:
        mx = m.sub(mx, 1.0)
    length_squared = m.add(m.mul(mx, mx), m.mul(mz, mz))
    if length_squared == 0.0:
        return x, z
    scale = m.inv(m.sqrt(length_squared))
    mx, mz = m.mul(mx, scale), m.mul(mz, scale)
    yaw = m.yaw(orientation)
    s, c = f(_libm.sinf(yaw)), f(_libm.cosf(yaw))
    fx, fz, rx, rz = s, c, c, -s
    step_length = m.mul(MOVE_SPEED, dt)
    x = m.add(x, m.mul(m.add(m.mul(fx, mz), m.mul(rx, mx)), step_length))
    z = m.add(z, m.mul(m.add(m.mul(fz, mz), m.mul(rz, mx)), step_length))
    return x, z


def walk(orientation, keys, dt, steps=12):
    """A level walk from the origin, so that the first steps show every rounding of the
    displacement; the orientation is not normalised."""
    orientation = tuple(f(v) for v in orientation)
    x, z = 0.0, 0.0
    out = []
    for _ in range(steps):
        x, z = walk_step(x, z, orientation, keys, dt)
        out.append({"x": bits(x), "z": bits(z)})
    return {"orientation": [bits(v) for v in orientation], "keys": list(keys), "dt": bits(dt), "steps": out}


def main():
    if sys.argv[1:] == ["walk"]:
        # keys: forward, back, left, right
        walks = [walk((0.05, 0.6, -0.02, 0.8), (True, False, False, True), f(1.0 / 60.0)),
                 walk((-0.73, 0.7, 0.53, -0.49), (False, True, True, False), f(1.0 / 144.0)),
                 walk((0.2, 0.3, 0.4, -0.5), (True, False, False, False), f(0.1)),
                 walk((0.0, 0.2588190, 0.0, 0.9659258), (False, False, False, True), f(1.0 / 60.0))]
        print(json.dumps(walks))
        return
    traces = [trace(f(1.0 / 60.0), False), trace(f(1.0 / 144.0), False), trace(f(0.1), False),
              trace(f(1.0 / 60.0), True)]
    print(json.dumps(traces))


main()
