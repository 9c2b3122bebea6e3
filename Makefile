# The two commands of the README. Both install what they need first.
JOBS ?= $(shell nproc)

.PHONY: setup build test demo asan fuzz armhf clean
setup:
	@bash scripts/setup

build: setup
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS)

fuzz: setup
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)

# Unit tests, device scenarios, the emulated ARM board (needs the device
# build) and short fuzz runs; ctest prints the summary.
test: build fuzz armhf
	ctest --preset fuzz -j $(JOBS)
	ctest --preset default -j $$(( $(JOBS) * 2 ))

# The device build: static, stripped 32-bit ARM updater and the board's programs.
armhf:
	@bash scripts/setup armhf
	cmake --preset armhf >/dev/null
	cmake --build --preset armhf -j $(JOBS)

asan: setup
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

demo: build
	bash scripts/demo

clean:
	rm -rf build build-asan build-tsan build-fuzz build-armhf
