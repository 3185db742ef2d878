# make run   - install what is missing, build in Release and start the player
# make test  - install what is missing, build with ASan/UBSan, run every test
#              (make test-build: the build alone)
# make bench - build the benchmarks in Release and run them
# make fuzz  - build the fuzz targets with clang and run each FUZZ_SECONDS
#              (default 60), FUZZ_PARALLEL (default 4) at a time; not in CI
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

FUZZ_SECONDS ?= 60
FUZZ_PARALLEL ?= 4

.PHONY: deps run build test test-build bench fuzz clean

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_TESTS=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build build/release -j $(JOBS)

run: build
	./build/release/bin/tavrin

test: test-build
	cd build/test && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS)

test-build: deps
	@cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_SANITIZE=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build build/test -j $(JOBS)

bench: deps
	@cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_TESTS=OFF -DTAVRIN_BUILD_BENCH=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build build/bench -j $(JOBS)
	@bash bench/run.sh build/bench/bin

fuzz: deps
	@cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
		-DCMAKE_CXX_COMPILER=clang++ -DTAVRIN_BUILD_TESTS=OFF -DTAVRIN_BUILD_FUZZ=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build build/fuzz --target fuzz_targets -j $(JOBS)
	@bash fuzz/run.sh build/fuzz $(FUZZ_SECONDS) $(FUZZ_PARALLEL)

clean:
	rm -rf build
