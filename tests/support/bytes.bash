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

# put_le32 FILE OFFSET VALUE: writes VALUE as 4 little-endian bytes in place
# (a field of the package header, such as a row's length or offset).
put_le32() {
  python3 - "$1" "$2" "$3" <<'PY'
import struct, sys
path, at, value = sys.argv[1], int(sys.argv[2]), int(sys.argv[3], 0)
with open(path, 'r+b') as f:
    f.seek(at); f.write(struct.pack('<I', value))
PY
}

# get_le32 FILE OFFSET: the little-endian 32-bit value there, in decimal.
get_le32() {
  python3 - "$1" "$2" <<'PY'
import struct, sys
with open(sys.argv[1], 'rb') as f:
    f.seek(int(sys.argv[2])); print(struct.unpack('<I', f.read(4))[0])
PY
}
