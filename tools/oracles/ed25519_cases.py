# Ed25519 verification cases for the C++ test, with the expected answer worked out by plain
# Python integers: keys and nonces carrying small-order parts (where only a cofactorless check
# of the equation in encoded form gives these answers), chosen S values against small-order keys,
# and S lifted by l. Each line: public key, signature, message (- when empty), 1 or 0.
import hashlib, random
p = 2**255 - 19
l = 2**252 + 27742317777372353535851937790883648493
d = -121665 * pow(121666, p - 2, p) % p
I = pow(2, (p - 1) // 4, p)
rng = random.Random(8032)

def inv(x): return pow(x, p - 2, p)
def add(P, Q):
    X1, Y1, Z1, T1 = P; X2, Y2, Z2, T2 = Q
    a = (Y1 - X1) * (Y2 - X2) % p; b = (Y1 + X1) * (Y2 + X2) % p
    c = T1 * 2 * d * T2 % p; dd = Z1 * 2 * Z2 % p
    e, f, g, h = b - a, dd - c, dd + c, b + a
    return (e * f % p, g * h % p, f * g % p, e * h % p)
def mul(s, P):
    Q = (0, 1, 1, 0)
    while s > 0:
        if s & 1: Q = add(Q, P)
        P = add(P, P); s >>= 1
    return Q
def neg(P): return ((-P[0]) % p, P[1], P[2], (-P[3]) % p)
def encode(P):
    zi = inv(P[2]); x = P[0] * zi % p; y = P[1] * zi % p
    return (y | ((x & 1) << 255)).to_bytes(32, 'little')
def recover(y, sign):
    if y >= p: return None
    y2 = y * y % p; u = (y2 - 1) % p; v = (d * y2 + 1) % p
    uv = u * inv(v) % p
    x = pow(uv, (p + 3) // 8, p)
    if x * x % p != uv:
        x = x * I % p
        if x * x % p != uv: return None
    if x == 0 and sign: return None
    if (x & 1) != sign: x = (-x) % p
    return x
def decode(b):
    v = int.from_bytes(b, 'little'); sign = v >> 255; y = v & ((1 << 255) - 1)
    x = recover(y, sign)
    return None if x is None else (x, y, 1, x * y % p)
def hram(R, A, M): return int.from_bytes(hashlib.sha512(R + A + M).digest(), 'little') % l
def verify(M, sig, A_bytes):
    if len(M) > 960: return False
    R = sig[:32]; S = int.from_bytes(sig[32:], 'little')
    if S >= l: return False
    A = decode(A_bytes)
    if A is None: return False
    h = hram(R, A_bytes, M)
    return encode(add(mul(S, B), neg(mul(h, A)))) == R

By = 4 * inv(5) % p
B = decode(By.to_bytes(32, 'little'))
# A point of order 8 from the torsion part of a random curve point.
while True:
    y = rng.randrange(p); P = decode(y.to_bytes(32, 'little'))
    if P is None: continue
    T = mul(l, P)
    if encode(mul(4, T)) != encode((0, 1, 1, 0)): break
torsion = [mul(i, T) for i in range(8)]
out = []
def emit(M, sig, A): out.append('%s %s %s %d' % (A.hex(), sig.hex(), M.hex() or '-', verify(M, sig, A)))

def scalar_edges():
    return [0, 1, 2, 3, l - 1, l - 2, (l - 1) // 2, 2**252 - 1, 2**252, 2**252 + 1, 2**251 - 1,
            int('10' * 126, 2), int('01' * 126, 2), sum(1 << i for i in range(0, 252, 7)),
            sum(1 << i for i in range(0, 252, 9)), (2**64 - 1) << 180, 63, 64, 65, 127, 2**8 - 1]
# Mixed-order keys: A = [a]B + [i]T, R = [r]B + [j]T, S = r + h·a; holds exactly when [h·i + j]T vanishes.
for n in range(120):
    a = rng.randrange(l) if n % 10 else rng.choice([1, 2, l - 1])
    i = rng.randrange(8); j = rng.randrange(8) if n % 3 == 0 else 0
    A = encode(add(mul(a, B), torsion[i]))
    r = rng.randrange(l); R = encode(add(mul(r, B), torsion[j]))
    M = rng.randbytes(rng.choice([0, 1, 31, 64, 200, 959, 960, 961]) if n % 4 == 0 else rng.randrange(100))
    S = (r + hram(R, A, M) * a) % l
    emit(M, R + S.to_bytes(32, 'little'), A)
# Small-order keys with chosen S: R = [S]B - [g]A, searched over messages until h = g mod 8.
for S in scalar_edges():
    for i in (0, 1, 2, 4, 3, 7):
        A = encode(torsion[i]); SB = mul(S, B)
        g = rng.randrange(8); R = encode(add(SB, neg(mul(g, torsion[i]))))
        for attempt in range(200):
            M = rng.randbytes(rng.randrange(40))
            if (hram(R, A, M) - g) % 8 == 0: break
        emit(M, R + S.to_bytes(32, 'little'), A)
# Honest signatures, and the same with S + l, which only the range check refuses.
for n in range(10):
    a = rng.randrange(1, l); A = encode(mul(a, B)); r = rng.randrange(l); R = encode(mul(r, B))
    M = rng.randbytes(n); S = (r + hram(R, A, M) * a) % l
    emit(M, R + (S + l).to_bytes(32, 'little'), A)
    emit(M, R + S.to_bytes(32, 'little'), A)
print('\n'.join(out))
