"""Following several activities at once with kinovel.aio, against the local sandbox.

Records three activities in one session, then waits for all of them with one
asyncio program: their processing side by side, then an analysis and the
session's archive at the same time, on one AsyncKinovelService and no threads.

    python3 examples/async_waiters.py [--speed F]
"""
from __future__ import annotations

import argparse
import asyncio
import time

import kinovel
from kinovel.aio import AsyncKinovelService, wait_for_activities, wait_for_analysis, wait_for_archive
from kinovel.sandbox import Sandbox
from kinovel.types import ActivityStatus


def show(activity: kinovel.Activity, status: ActivityStatus) -> None:
    print(f"  {activity.name}: {type(status).__name__}", flush=True)


async def follow(service: AsyncKinovelService, speed: float) -> None:
    pause = max(0.02, 0.5 / speed)
    subject = await service.create_subject(kinovel.SubjectParameters("Ana Lima", 61.5, 168))
    session = await service.create_session()
    await service.calibrate_camera(session, kinovel.CheckerboardDetails(5, 4, 35, "perpendicular"),
                                   lambda status: None)
    await service.calibrate_subject(subject, session, lambda status: None)

    print("== Recording three jumps")
    recorded = []
    for n in range(1, 4):
        activity = await service.start_recording(f"Jump {n}", session, activity_type="counter_movement_jump")
        await asyncio.sleep(min(1.0, 1.0 / speed))
        await service.stop_recording(session)
        recorded.append(activity)

    print("== Waiting for all three at once")
    started = time.monotonic()
    ready = await wait_for_activities(service, recorded, timeout=120, interval=pause, on_status=show)
    print(f"  all processed after {time.monotonic() - started:.1f} s: {[a.status for a in ready]}")

    print("== An analysis and the archive, side by side")
    task = await service.start_analysis("counter_movement_jump", ready[0], session)
    archive = await service.prepare_archive(session, False)
    await asyncio.gather(wait_for_analysis(service, task, timeout=60, interval=pause),
                         wait_for_archive(service, archive, timeout=60, interval=pause))
    metrics, data = await asyncio.gather(service.activity_metrics(ready[0].id), service.archive_data(archive))
    groups = len(metrics.groups) if metrics is not None else 0
    print(f"  {groups} metric groups; archive of {len(data) / 1024:.0f} KiB")


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--speed", type=float, default=10.0, help="how fast the sandbox's clock runs")
    options = parser.parse_args(argv)
    with Sandbox(speed=options.speed, seed=7) as sandbox:

        async def run() -> None:
            async with AsyncKinovelService(sandbox.api_key) as service:
                await follow(service, options.speed)

        asyncio.run(run())


if __name__ == "__main__":
    main()
