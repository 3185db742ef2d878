# make run   - install what is missing, build in Release and start the player
# make test  - install what is missing, build with ASan/UBSan, run every test
# make bench - build the benchmarks in Release and run them
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps run build test bench clean

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_TESTS=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build build/release -j $(JOBS)

run: build
	./build/release/bin/tavrin

test: deps
	@cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_SANITIZE=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build build/test -j $(JOBS)
	cd build/test && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS)

bench: deps
	@cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_TESTS=OFF -DTAVRIN_BUILD_BENCH=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build build/bench -j $(JOBS)
	@bash bench/run.sh build/bench/bin

clean:
	rm -rf build
