"""A tour of the kinovel SDK against a local fake of the service.

Starts the test suite's fake service on 127.0.0.1, points the SDK at it with
KINOVEL_BASE_URL, scripts a few answers, and walks through the API.
"""
import os
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))

from fake_service import FakeService  # noqa: E402
import payloads as p  # noqa: E402


def main() -> None:
    with FakeService() as fake:
        os.environ["KINOVEL_BASE_URL"] = fake.base_url
        import kinovel

        print("== API key checks (nothing is sent)")
        for key in ["", "ab", "xx_wrong-prefix"]:
            try:
                kinovel.KinovelService(key)
            except kinovel.AuthenticationError as e:
                print(f"  KinovelService({key!r}) -> AuthenticationError: {e}")
        service = kinovel.KinovelService("kv_demo_key")
        print("  KinovelService('kv_demo_key') -> ok")

        print("== Sessions")
        fake.route("GET", "/api/v2/sessions/valid/", body_json=[p.session()])
        (session,) = service.session_list()
        print(f"  {session.name!r}: {session.activities_count} activity, subject {session.subject}")
        activity = session.activities[0]
        print(f"  activity {activity.name!r} type={activity.activity_type} status={activity.status}")

        print("== Subjects")
        fake.route("POST", "/api/v2/subjects/", status=201, body_json=p.subject(id=12, name="Ana Lima"))
        subject = service.create_subject(kinovel.SubjectParameters("Ana Lima", 61.5, 168))
        print(f"  created subject #{subject.id} {subject.name} ({subject.gender})")

        print("== Activity status and analysis")
        fake.route("GET", f"/api/v2/activities/{p.TRIAL_ID}/", body_json=p.trial(activity_type=None))
        print(f"  {type(service.activity_status(activity)).__name__}")
        fake.route("POST", "/api/v2/analysis-functions/36/invoke/", body_json={"task_id": "task-1"})
        fake.route("GET", "/api/v2/analysis-result/task-1/", body_json={"state": "successfull"})
        task = service.start_analysis("counter_movement_jump", activity, session)
        print(f"  analysis {task.id}: {type(service.analysis_status(task)).__name__}")

        print("== Metrics")
        fake.route("GET", f"/api/v2/activities/{p.TRIAL_ID}/metrics/", body_json=p.metrics())
        metrics = service.activity_metrics(p.TRIAL_ID)
        print("  " + metrics.to_json(pretty=False)[:90] + "...")

        print("== Downloads (MOT converted to CSV)")
        mot = b"name\nnRows=2\nnColumns=2\nendheader\ntime\tknee\n0.0\t1.5\n0.01\t2.25\n"
        fake.route("GET", "/files/ik.mot", body=mot.decode())
        fake.route("GET", f"/api/v2/activities/{p.TRIAL_ID}/", body_json=p.trial(
            results=[p.result(1, "ik_results", fake.origin + "/files/ik.mot")]))
        activity = service.fetch_activity(p.TRIAL_ID)
        for item in service.motion_data_for_activity(activity, [kinovel.MotionDataType.KINEMATICS_CSV]):
            print(f"  {item.type}:\n    " + item.data.decode().replace("\n", "\n    ").rstrip())

        print("== Errors")
        fake.route("GET", "/api/v2/sessions/missing/", status=404)
        try:
            service.get_session("missing")
        except kinovel.NotFoundError as e:
            print(f"  NotFoundError: {e}")


if __name__ == "__main__":
    main()
