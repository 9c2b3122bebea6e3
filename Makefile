# The two commands of the README. Both install what they need first.
JOBS ?= $(shell nproc)

.PHONY: setup build test demo asan asan-build tsan-build fuzz clean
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
# plain run comes last: its summary is the last line (CI reads it).
test: build fuzz asan-build tsan-build
	ctest --preset fuzz -j $(JOBS)
	ctest --preset asan -j $(JOBS)
	ctest --preset tsan-threaded -j $(JOBS)
	ctest --preset default -j $$(( $(JOBS) * 2 ))

asan-build: setup
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)

tsan-build: setup
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)

asan: asan-build
	ctest --preset asan -j $(JOBS)

demo: build
	bash scripts/demo

clean:
	rm -rf build build-asan build-tsan build-fuzz
