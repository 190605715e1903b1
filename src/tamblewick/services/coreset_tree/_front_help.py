"""The help texts of the public operations of the tree services' front class, one per
operation, each attached to its operation with `documented`, so that the front class's
module holds the operations themselves; a mixin that narrows or extends an operation
takes its text from here."""

from __future__ import annotations

from tamblewick.services._parameter_help import with_n_jobs_help


def documented(text: str):
    """The decorated operation with `text` as its help."""
    def attach(function):
        function.__doc__ = text
        return function

    return attach


BUILD = with_n_jobs_help("""\
Create a coreset tree from the parameters X, y, indices and props (properties).

        Build functions may be called only once; add more data with the partial_build
        functions. Categorical features are one-hot encoded and missing values handled
        automatically.

        Parameters:
            X: an array or an iterator of arrays of features.
            y: an array or an iterator of arrays of targets; required by the supervised
                services.
            sample_weight: an array or an iterator of arrays of instance weights.
            indices: an array or an iterator of arrays of indices of X.
            props: an array or an iterator of arrays of properties. They are not used to
                compute the coreset or to train the model, but `filter_out_samples` can
                act on them and `get_cleaning_samples`' `select_from_function` can use
                them.
            seq: a sequence value for all data of the call; only with a `seq_column`
                chunked by "every_build".
            copy: False lets the build (and later `update_targets` or
                `update_features`) change the input data; True copies it first, at the
                cost of memory.
            {n_jobs}
            verbose: 0 is silent, 1 prints build progress.

        Returns:
            self

        Raises:
            TypeError: an option of the wrong type.
            ValueError: a second build (use `partial_build`), or data that cannot be
                read.
        """, "jobs of the build")

PARTIAL_BUILD = """\
Add new samples to a coreset tree from parameters X, y, indices and props (properties).

        Before any build it builds the tree. The parameters are those of `build`.

        Returns:
            self

        Raises:
            TypeError: an option of the wrong type.
            ValueError: data that cannot be read or that does not match the tree's.
        """

BUILD_FROM_DF = """\
Create a coreset tree from pandas DataFrame(s).

        Build functions may be called only once; add more data with the partial_build
        functions. Categorical features are one-hot encoded and missing values handled
        automatically.

        Parameters:
            datasets: a DataFrame or an iterator of DataFrames holding the features and
                possibly the targets and indices.
            target_datasets: the same, with one column, when features and target are
                split.
            seq, copy, n_jobs, verbose: as in `build`.

        Returns:
            self

        Raises:
            TypeError: an option of the wrong type.
            ValueError: a second build (use `partial_build_from_df`), or frames that
                cannot be read.
        """

PARTIAL_BUILD_FROM_DF = """\
Add new samples to a coreset tree based on the pandas DataFrame iterator.

        Before any build it builds the tree. The parameters are those of
        `build_from_df`.

        Returns:
            self

        Raises:
            TypeError: an option of the wrong type.
            ValueError: frames that cannot be read or that do not match the tree's.
        """

BUILD_FROM_FILE = """\
Create a coreset tree based on data taken from local storage.

        Build functions may be called only once; add more data with the partial_build
        functions. Categorical features are one-hot encoded and missing values handled
        automatically.

        Parameters:
            file_path: a file, a list of files, a directory or a list of directories,
                local or on AWS S3, Google Cloud Storage or Azure Storage.
            target_file_path: the same for the target, one column per file, when the
                target is held apart from the features.
            reader_f: a pandas-like read function (pandas `read_excel` for Excel files,
                for example).
            reader_kwargs: keyword arguments for `reader_f`.
            reader_chunk_size_param_name: the parameter of `reader_f` that reads a file
                in chunks, worked out when not given; the chunk size is decided from the
                data, and "ignore" switches chunked reading off.
            local_copy_dir: a local folder into which the files are copied, acting as a
                cache (files already there are not downloaded again).
            seq, n_jobs, verbose: as in `build`.

        Returns:
            self

        Raises:
            TypeError: an option of the wrong type.
            ValueError: a second build (use `partial_build_from_file`), or files that
                cannot be read.
        """

PARTIAL_BUILD_FROM_FILE = """\
Add new samples to a coreset tree based on data taken from local storage.

        Before any build it builds the tree. The parameters are those of
        `build_from_file`.

        Returns:
            self

        Raises:
            TypeError: an option of the wrong type.
            ValueError: files that cannot be read or that do not match the tree's.
        """

BUILD_FROM_DATABRICKS = """\
Create a coreset tree from a Databricks SQL query.

        Build functions may be called only once; add more data with the partial_build
        functions. Categorical features are one-hot or target encoded and missing
        values handled automatically.

        Parameters:
            query: an SQL query or a list of SQL queries.
            target_query: the same for the target, when it is held apart from the
                features.
            catalog, schema, http_path: the catalog, the schema and the SQL warehouse or
                Spark cluster; taken from the configuration file when not passed.
            seq: as in `build`.
            local_copy_dir: the directory where a local copy of the query result is
                saved, or loaded from when it exists.
            n_jobs, verbose: as in `build`.

        Returns:
            self

        Raises:
            TypeError: an option of the wrong type.
            ValueError: a second build (use `partial_build_from_databricks`).
        """

PARTIAL_BUILD_FROM_DATABRICKS = """\
Add new samples to a coreset tree from a Databricks SQL query.

        Before any build it builds the tree. The parameters are those of
        `build_from_databricks`.

        Returns:
            self

        Raises:
            TypeError: an option of the wrong type.
        """

BUILD_INSIGHTS = """\
Provide insights into the Coreset tree that would be built for the provided dataset.

        The data is given in the same format as for `build`. Nothing is built: the
        service and its data stay as they are.

        Returns:
            Insights into the Coreset tree build function: "n_instances",
            "n_features", "n_classes", "chunk_size", "chunk_size_source",
            "coreset_size" and "n_chunks".
        """

BUILD_FROM_DF_INSIGHTS = """\
Provide insights into the Coreset tree that would be built for the provided dataset.

        The data is given in the same format as for `build_from_df`. Nothing is
        built.

        Returns:
            Insights into the Coreset tree build function (the keys of
            `build_insights`).
        """

BUILD_FROM_FILE_INSIGHTS = """\
Provide insights into the Coreset tree that would be built for the provided dataset.

        The data is given in the same format as for `build_from_file`. Nothing is
        built.

        Returns:
            Insights into the Coreset tree build function (the keys of
            `build_insights`).
        """

GET_CORESET = """\
The coreset of a level of a tree.

        Applies to trees optimised for "training".

        Parameters:
            tree_idx: index of the tree; 0 is the tree of the first `DataTuningParams`
                combination.
            level: level counted from the top of the tree: 0 gives the coresets of
                the tree's heads, `coreset_size` samples for each head (one head per
                complete group of leaves) and the buffer node's share, 1 about
                `leaf_factor` times as many, and so on; a level beyond the deepest uses
                the deepest.
            seq_from, seq_to: the sequence range to filter samples by (text or
                date-time).
            preprocessing_stage: "original" (the data as handed to the build; needs
                `save_orig` in the data parameters), "user" (after the user's own
                preprocessing, as the tree stores it: text columns as the codes of their
                values, dates as numbers; "original" shows them as given) or "auto"
                (after automatic preprocessing: one-hot encoding, booleans to numbers,
                and so on).
            sparse_threshold: with "auto", X is returned sparse when the density after
                preprocessing is below this value.
            as_df: X as a pandas DataFrame.
            with_index: with "auto", include the index column.
            save_path: where to save the coreset, a local path or a path on AWS S3,
                Google Cloud Storage or Azure Storage.

        Returns:
            A dictionary with "ind", "X", "y" (supervised services), "w",
            "n_represents", "features_out" (the output feature names with "auto", else
            None) and "props".

        Raises:
            TypeError: `tree_idx` or `level` not an int, or `sparse_threshold` not a
                number.
            ValueError: no tree built yet, or a `tree_idx` or `preprocessing_stage` that
                does not exist.
        """

REMOVE_SAMPLES = """\
Remove samples from every tree and from the stored data, and repair the trees.

        The rows are marked removed in the data manager's file, not erased from it: see
        the user guide's page on removing rows for a save that holds no removed row.

        Parameters:
            indices: the indices of the samples to remove (a list or one-dimensional
                array).
            {force levels}
            force_do_nothing: only mark the nodes concerned as dirty, to be repaired
                later by `update_dirty`.

        Raises:
            ValueError: no tree built yet, an index the trees hold no live sample for, an
                array of more dimensions or an index beyond 64-bit integers. A failure in
                any tree leaves every tree and the stored rows as they were.
            TypeError: indices that are not a list or array (None, a single index).
            {force level errors}
        """

UPDATE_TARGETS = """\
Replace the targets of samples in every tree and in the stored data, and
        repair the trees.

        Parameters:
            indices: the indices of the samples to change.
            y: their new targets, in the order of `indices`; none may be missing.
            {force levels}
            force_do_nothing: as in `remove_samples`.

        Raises:
            ValueError: a service without a target, no tree built yet, a missing target
                (None, NaN or an infinity), or a text label for a classifier whose
                labels are numbers.
            {force level errors}
        """

UPDATE_FEATURES = """\
Replace the features of samples in every tree and in the stored data, and
        repair the trees.

        Parameters:
            indices: the indices of the samples to change.
            X: their new features, one row per index; an infinite value is a missing
                value, as at the build.
            feature_names: the names of the columns of `X` when it holds only some of
                the features (the others keep their stored values); None when it holds
                them all.
            {force levels}
            force_do_nothing: as in `remove_samples`.

        Raises:
            ValueError: no tree built yet, or some columns given for samples that are
                not stored.
            {force level errors}
        """

FILTER_OUT_SAMPLES = """\
Remove the stored samples that `filter_function` chooses, from every tree,
        and repair the trees.

        Parameters:
            filter_function: a function of (indices, X, y, props) of the stored samples,
                called chunk by chunk, that returns the indices to remove, or a boolean
                mask as long as the rows it was given (True removes the row).
            {force levels}
            force_do_nothing: as in `remove_samples`.

        Raises:
            ValueError: no tree built yet, or a mask of another length than the rows.
            TypeError: filter_function returned neither indices nor a mask (None, a
                single value).
            {force level errors}
        """

UPDATE_DIRTY = """\
Repair what earlier updates left dirty (those called with
        `force_do_nothing`), in every tree.

        Parameters:
            {force levels}

        Raises:
            ValueError: no tree built yet.
            {force level errors}
        """

SET_SEEN_INDICATION = """\
Mark samples as seen (or, with a false `seen_flag`, as unseen) in every
        tree, for the cleaning queries' `ignore_seen_samples`.

        Parameters:
            seen_flag: True marks the samples seen, False unseen.
            indices: the samples to mark; None marks every sample.

        Raises:
            ValueError: no tree built yet.
        """

EXPLAIN = """\
Explain the model's answer for one unlabeled example through each tree: the
        path of nodes whose models (`node_train_function`) score it.

        Parameters:
            X: the example, one row of features; a frame's text columns reach the
                scoring function as the codes the node models were trained on.
            model_scoring_function: a function of (X, a node's model) that returns a
                score, 0 or more; the path follows the best-scoring nodes.

        Returns:
            Per tree: the chosen leaf's metadata, the explanation text and the leaf's
            name.

        Raises:
            ValueError: no tree built yet, trees built without node models, no
                scoring function, or more than one row.
        """

PLOT = """\
Draw every tree, and save each drawing as a PNG file under `path`.

        Parameters:
            path: a local or cloud folder for the files, made when it does not exist;
                None draws without saving.
            name: the first tree's file name (".png" added; the next trees' get "_1",
                "_2" and so on); None names each after the time and the tree.

        Returns:
            The file paths, tree by tree (None for each without `path`).

        Raises:
            ValueError: no tree built yet.
        """

FIT = """\
Fit a model on the coreset tree.

        Applicable only when the coreset tree was optimised for training
        (`optimized_for` "training"); on a tree optimised for cleaning the fit trains on
        its samples with weights of 1 and warns. The fitted model becomes the service's
        model, used by `predict` and `predict_proba`.

        The model you pass is left as given: the service fits a clone of it and
        returns that (it becomes `service.model`). The weights it is fitted with depend
        on the kind of model:

        - Boosters (XGBoost, LightGBM, CatBoost, scikit-learn's gradient boosting) get
          the coreset's weights over their mean (mean 1, summing to the coreset's rows),
          so their limits in weight units, yours and the library's alike (XGBoost's
          `min_child_weight`, `reg_lambda`, `reg_alpha`; LightGBM's
          `min_sum_hessian_in_leaf`, `reg_lambda`; `l2_regularization`), bind as they
          bind on a sample of as many rows; limits in rows (`min_child_samples`,
          `min_samples_leaf`) count the coreset's rows.
        - Every other model (logistic and linear regression, random forests and single
          trees, k-means) gets the weights as `get_coreset` gives them, summing to the
          rows the coreset stands for, so the `C` of logistic regression, Ridge's
          `alpha` and `min_weight_fraction_leaf` mean what they mean on all the data.
          The `C` of logistic regression that you leave unset is the library's default
          over the coreset's mean weight, which binds as on a sample of as many rows.

        XGBoost's `min_child_weight` and `reg_lambda`, when you set neither, are set for
        the sample: 5 and 5 (the library's 1 and 1 let leaves of a few rows fit noise on
        a sample of a few hundred rows), or, for a regressor and for a classifier whose
        rarest class holds under about 15% of the weight, whichever of that and a low
        floor with `reg_lambda` 1 (4 p (1 - p), p the rarest class's share; 0.1 for a
        regressor), which lets a rare class or a skewed target's tail form leaves, has
        the least weighted loss over three folds of the coreset's own rows (the weighted
        loss of a coreset estimates the loss on all the data). The fitted model keeps the
        values it was trained with (`get_params()`). A linear model fitted on fewer
        effective rows than five per encoded column gets a warning that says what to do.

        Parameters:
            tree_idx: index of the tree from which the coreset is taken; 0 is the tree
                built for the first `DataTuningParams` combination.
            level: tree level from which the coreset is taken: 0 is the top of the
                tree, `coreset_size` samples for each of its heads (one head per complete
                group of leaves) and the buffer node's share, 1 the level below, with
                about `leaf_factor` times as many, and so on; a level beyond the deepest
                uses the deepest.
            seq_from, seq_to: first and last sequence value of the training set (text
                or date-time).
            model: a model instance with the scikit-learn interface, or None for a new
                instance of the service's model class.
            preprocessing_stage: "user" for the data after the user's own
                preprocessing, "auto" for the data after automatic preprocessing
                (one-hot encoding, booleans made numeric and so on); None is "user" for
                CatBoost and "auto" otherwise.
            sparse_threshold: with "auto", the features become a sparse matrix when the
                density after preprocessing is below this value.
            model_fit_params: keyword arguments for the model's fit call.
            **model_params: the model's hyper-parameters.

        Returns:
            The fitted model.

        Raises:
            TypeError: an argument of the wrong type.
            ValueError: no tree built yet, or an unknown `preprocessing_stage`.
        """

CROSS_VALIDATE = """\
Method for cross-validation on the coreset tree.

        Applicable only when the coreset tree was optimised for training
        (`optimized_for` "training"). The nodes of the level are cut into five folds;
        each fold's model trains on the other folds' coresets and is scored on the rows
        its own nodes keep for validation (`chunk_sample_ratio`).

        Parameters:
            tree_idx: the tree that supplies the coreset; 0 is the tree built for the
                first `DataTuningParams` combination.
            level: the tree level on which training and validation run; None selects
                the best level.
            model: a model instance with the scikit-learn interface, or None.
            scoring: a callable taking (model, X, y) that returns a score, or the name
                of a scikit-learn scorer; None uses the model's default scorer.
            return_model: also return the model trained on each fold.
            verbose: 1 prints the timings, 2 also the scores, 3 also the start times.
            preprocessing_stage, sparse_threshold, model_fit_params, **model_params: as
                in `fit`.

        Returns:
            A list of scores, one per fold; with `return_model`, also the list of
            trained models.

        Raises:
            TypeError: an argument of the wrong type.
            ValueError: no tree built yet, a tree optimised for cleaning, or a tree
                that keeps no rows for validation.
        """

HOLDOUT_VALIDATE = """\
A method for hold-out validation on the coreset tree.

        Applicable only when the coreset tree was optimised for training
        (`optimized_for` "training"). The model trains on the coresets of the level's
        nodes but the last `validation_size` share of them, and is scored on the rows
        those last nodes keep for validation: the validation set is always the last
        part of the data.

        Parameters:
            tree_idx, level, model, scoring, return_model, verbose: as in
                `cross_validate`.
            validation_size: the share of the level's nodes used for validation,
                between 0 and 1.
            preprocessing_stage, sparse_threshold, model_fit_params, **model_params: as
                in `fit`.

        Returns:
            The validation score; with `return_model`, also the trained model.

        Raises:
            TypeError: an argument of the wrong type.
            ValueError: as in `cross_validate`, or a `validation_size` outside (0, 1).
        """

SEQ_DEPENDENT_VALIDATE = """\
Train and validate on the part of the coreset tree that the sequence bounds
        select: the model is trained on the training range and scored on the rows kept
        under the validation range.

        Applicable only when the coreset tree was optimised for training
        (`optimized_for` "training").

        Parameters:
            tree_idx, model, scoring, return_model, verbose: as in `cross_validate`.
            level: the level where the search for the nodes that best match the
                sequence bounds starts (None: the head of the tree); nodes nearer the
                leaves may be chosen.
            seq_train_from, seq_train_to: first and last sequence value of the training
                set, on the sequence column of the data parameters.
            seq_validate_from, seq_validate_to: the same for the validation set.
            preprocessing_stage, sparse_threshold, model_fit_params, **model_params: as
                in `fit`.

        Returns:
            The validation score; with `return_model`, also the trained model.

        Raises:
            TypeError: an argument of the wrong type.
            ValueError: as in `cross_validate`, or bounds that select no nodes.
        """

GRID_SEARCH = with_n_jobs_help("""\
A method for performing hyperparameter selection by grid search, using the
        coreset tree.

        Applicable only when the coreset tree was optimised for training
        (`optimized_for` "training").

        Parameters:
            param_grid: hyper-parameter names to lists of settings to try, or a list of
                such dictionaries; every grid that a dictionary spans is explored.
            tree_indices: the trees to search; None means all trees optimised for
                training.
            level: as in `cross_validate`.
            validation_method: "cross validation", "hold-out validation" or
                "seq-dependent validation". Every combination is trained and validated
                on a fold before the next fold is taken.
            model, scoring, verbose: as in `cross_validate`.
            model_fit_params, preprocessing_stage, sparse_threshold: as in `fit`.
            refit: retrain the model on the whole coreset with the best
                hyper-parameters; it becomes the service's model and is returned too.
            error_score: the score of a failed training; "raise" raises the error
                instead, and a number issues a `FitFailedWarning`. The refit always
                raises.
            validation_size: as in `holdout_validate`.
            seq_train_from, seq_train_to, seq_validate_from, seq_validate_to: as in
                `seq_dependent_validate`.
            {n_jobs}

        Returns:
            The best hyper-parameters, the index of the tree on which they were found,
            and a DataFrame with the score of every combination and fold (with each
            combination's mean over the folds for cross validation); with `refit`, the
            retrained model as well.

        Raises:
            TypeError: an argument of the wrong type.
            ValueError: no tree built yet, an unknown `validation_method`, an empty
                `param_grid`, or an `error_score` that is neither "raise" nor a number.
        """, "trainings of the grid search")

SAVE = """\
Save the service: its parameters, data, trees and model, in a new folder.

        Parameters:
            dir_path: the folder to save under, local or on AWS S3, Google Cloud Storage
                or Azure Storage; None is the working directory.
            name: the name of the new folder; None is the service class's name in lower
                case. Without `override` the UTC time is appended to it.
            override: save under `name` exactly, replacing a folder of that name once
                the new save is complete.

        Returns:
            The path of the saved folder, for `load`.

        Raises:
            ValueError: a service without a built tree, or a `name` that is not one
                plain path component.
            AssertionError: a `dir_path` that is a file, or a folder that exists
                already without `override`.
        """

LOAD = """\
A service saved by `save`, with its trees, data and model.

        Parameters:
            dir_path: the folder `save` returned, or the folder holding it with `name`.
            name: the name of the saved folder within `dir_path`.
            data_manager: a data manager that holds the saved service's data already,
                used in place of the saved one; None (the usual choice) restores the
                saved data into a new data manager of the saved kind.
            working_directory: a local directory for intermediate data.

        Returns:
            The loaded service.

        Raises:
            FileNotFoundError: no complete save in that folder.
            ValueError: saved files that are missing or do not match their signatures,
                a save of another service class (the message names the class to load it
                with), or a `data_manager` that does not hold the saved data.
        """
