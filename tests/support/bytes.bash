# Shared by the bats scenarios that damage a package on purpose (`load`).

# flip_byte FILE OFFSET [MASK]: damages one byte in place. XOR, never a fixed
# value, since random content may already hold it.
flip_byte() {
  python3 - "$1" "$2" "${3:-1}" <<'PY'
import sys
path, at, mask = sys.argv[1], int(sys.argv[2]), int(sys.argv[3], 0)
with open(path, 'r+b') as f:
    f.seek(at); b = f.read(1); f.seek(at); f.write(bytes([b[0] ^ mask]))
PY
}
