# The two commands of the README. Both install what they need first.
JOBS ?= $(shell nproc)

.PHONY: setup build test demo asan asan-build tsan-build fuzz armhf clean
setup:
	@bash scripts/setup

build: setup
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS)

fuzz: setup
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)

# Unit tests, device scenarios and short fuzz runs, the whole suite again
# under AddressSanitizer and the threaded tests under ThreadSanitizer. The
# plain run, with the emulated ARM board (it needs the device build), comes
# last: its summary is the last line (CI reads it).
test: build fuzz asan-build tsan-build armhf
	ctest --preset fuzz -j $(JOBS)
	ctest --preset asan -j $(JOBS)
	ctest --preset tsan-threaded -j $(JOBS)
	ctest --preset default -j $$(( $(JOBS) * 2 ))

# The device build: static, stripped 32-bit ARM updater and the board's programs.
armhf:
	@bash scripts/setup armhf
	cmake --preset armhf >/dev/null
	cmake --build --preset armhf -j $(JOBS)

asan-build: setup
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)

tsan-build: setup
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)

asan: asan-build
	ctest --preset asan -j $(JOBS)

# The demo needs the updater, update-pack and the simulated recorder only.
DEMO_TARGETS = update update-pack recorder-init recorder-profile recorder-busybox mtdsim \
	recorder-nandtools recorder-keys
demo: setup
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS) --target $(DEMO_TARGETS)
	bash scripts/demo

clean:
	rm -rf build build-asan build-tsan build-fuzz build-armhf
