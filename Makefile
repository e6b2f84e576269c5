# The two entry points: `make run` builds and starts the application, `make test` builds and
# runs every test. Both install the Debian packages they need first (scripts/install-deps).

JOBS ?= $(shell nproc)
CMAKE_WERROR := $(if $(CI),ON,OFF)

.PHONY: run test deps build-release build-test bench fuzz clean

deps:
	@./scripts/install-deps

build-release: deps
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_TESTS=OFF
	cmake --build build/release -j $(JOBS)

run: build-release
	./build/release/src/orvanta

build-test: deps
	cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Debug -DORV_SANITIZE=ON -DORV_WERROR=$(CMAKE_WERROR) -DORV_DEV_ORIGIN=ON
	cmake --build build/test -j $(JOBS)

test: build-test
	cd build/test && ctest --output-on-failure -j $(JOBS)

bench: deps
	cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DORV_TESTS=ON -DORV_BENCH=ON
	cmake --build build/bench -j $(JOBS)

clean:
	rm -rf build
